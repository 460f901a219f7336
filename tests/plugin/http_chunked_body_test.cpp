/*
 * Tests a decoder that is fed a chunked HTTP body piece by piece. Each feed takes bytes from the
 * front of the input, appends decoded ones to data and reports More, Done or Malformed. One table
 * runs through both tests, whole and byte by byte, so the result must not depend on how the input
 * is split.
 */
#include "http_chunked_body.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

struct ChunkedCase {
    std::string bytes;
    ChunkedBodyDecoder::State state;
    // The decoded data, and what is left of the input after the body.
    std::string data;
    // Compared only when the state is Done.
    std::string rest;
};

// Prints the input escaped, so control characters stay readable in failures.
void PrintTo(const ChunkedCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.bytes);
}

using State = ChunkedBodyDecoder::State;

class ChunkedBody : public testing::TestWithParam<ChunkedCase> {};

TEST_P(ChunkedBody, DecodesInOneFeed) {
    const ChunkedCase& c = GetParam();
    ChunkedBodyDecoder decoder;
    std::string input = c.bytes;
    std::string data;
    EXPECT_EQ(decoder.feed(input, data), c.state);
    EXPECT_EQ(data, c.data);
    if(c.state == State::Done) {
        EXPECT_EQ(input, c.rest);
    }
}

// As the bytes may come from the socket: one at a time.
TEST_P(ChunkedBody, DecodesTheSameByteByByte) {
    const ChunkedCase& c = GetParam();
    ChunkedBodyDecoder decoder;
    std::string input;
    std::string data;
    State state = State::More;
    // Stops at the first state other than More, so bytes after the body are not fed. The input is
    // not cleared between rounds because feed removes what it has used.
    for(size_t i = 0; i < c.bytes.size() && state == State::More; ++i) {
        input.push_back(c.bytes[i]);
        state = decoder.feed(input, data);
    }
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(data, c.data);
}

// Zeros are valid hex digits, so as a size line this fails for its length, not its characters.
const std::string LongLine(5000, '0');

// Fifteen f's are a valid size that waits for more data, sixteen are refused. In "helloX" the
// error comes after the chunk, so its five bytes are already delivered.
INSTANTIATE_TEST_SUITE_P(Table, ChunkedBody, testing::Values(
    ChunkedCase{"5\r\nhello\r\n0\r\n\r\n", State::Done, "hello", ""},
    ChunkedCase{"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET / HTTP/1.1\r\n", State::Done, "hello world", "GET / HTTP/1.1\r\n"},
    ChunkedCase{"0\r\n\r\n", State::Done, "", ""},
    ChunkedCase{"5\nhello\n0\n\n", State::Done, "hello", ""},
    ChunkedCase{"A\r\n0123456789\r\na\r\nabcdefghij\r\n0\r\n\r\n", State::Done, "0123456789abcdefghij", ""},
    ChunkedCase{"005;name=value;x=\"y\"\r\nhello\r\n0;end\r\n\r\n", State::Done, "hello", ""},
    ChunkedCase{"5 \t\r\nhello\r\n0\r\n\r\n", State::Done, "hello", ""},
    ChunkedCase{"5\r\nhello\r\n0\r\nX-Trailer: 1\r\nX-Other: 2\r\n\r\n", State::Done, "hello", ""},
    // Not yet whole.
    ChunkedCase{"5\r\nhel", State::More, "hel", ""},
    ChunkedCase{"5\r\nhello\r\n0\r\n", State::More, "hello", ""},
    ChunkedCase{"fffffffffffffff\r\nab", State::More, "ab", ""},
    // Malformed.
    ChunkedCase{"x\r\nhello\r\n0\r\n\r\n", State::Malformed, "", ""},
    ChunkedCase{"\r\n", State::Malformed, "", ""},
    ChunkedCase{"-5\r\nhello\r\n", State::Malformed, "", ""},
    ChunkedCase{"5 x\r\nhello\r\n", State::Malformed, "", ""},
    ChunkedCase{"5;\x01\r\nhello\r\n", State::Malformed, "", ""},
    ChunkedCase{"ffffffffffffffff\r\n", State::Malformed, "", ""},
    ChunkedCase{"5\r\nhelloX\r\n0\r\n\r\n", State::Malformed, "hello", ""},
    ChunkedCase{LongLine, State::Malformed, "", ""},
    ChunkedCase{"0\r\nX-Trailer: " + LongLine + "\r\n\r\n", State::Malformed, "", ""}
), test::CaseIndexName());

}
}
