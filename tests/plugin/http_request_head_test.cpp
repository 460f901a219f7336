/*
 * Feeds raw request bytes to two functions and compares what comes back with a table.
 * parseRequestHead gets complete heads, and its result, a head or a refusing status, is flattened
 * by describe to one string, so accepted and refused heads share one table and one comparison.
 * checkRequestStart gets the bytes that have come so far and answers with a number: 0 while they
 * can still become a request, or the status to refuse them with. The tables are the specification
 * here, so a change of parsing rules shows up as a changed row.
 */
#include "http_request_head.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

// A head as the parser gives it, in one line: the status that refuses it,
// or its framing, length and whether it expects 100-continue.
std::string describe(const std::variant<RequestHead, int>& parsed) {
    // get_if gives null when the variant holds a head, so the std::get further down cannot throw.
    if(const int* status = std::get_if<int>(&parsed)) {
        return std::to_string(*status);
    }
    const RequestHead& head = std::get<RequestHead>(parsed);
    std::string framing = head.framing == BodyFraming::None ? "none" : head.framing == BodyFraming::Length ? "length" : "chunked";
    // The length is part of the text for Length framing alone. A Content-Length of 0 is expected
    // as "none", not as "length 0", so the parser has to turn a zero length into no body.
    if(head.framing == BodyFraming::Length) {
        framing += " " + std::to_string(head.contentLength);
    }
    return framing + (head.expectContinue ? " continue" : "");
}

struct HeadCase {
    std::string bytes;
    std::string expected;
};

// googletest finds this overload through the namespace of HeadCase and uses it to name a failing
// row. PrintToString escapes control bytes, so a CR or NUL in the input stays visible.
void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.bytes);
}

// Each field passed in must bring its own CRLF, because the last CRLF here is the empty line that
// ends the head. With no fields it directly follows the Host line.
std::string post(const std::string& fields, const std::string& version = "HTTP/1.1") {
    return "POST /p " + version + "\r\nHost: x\r\n" + fields + "\r\n";
}

class RequestHeadParser : public testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadParser, FramesTheBodyOrGivesTheRefusal) {
    EXPECT_EQ(describe(parseRequestHead(GetParam().bytes)), GetParam().expected);
}

// The longest length accepted is 2^63 - 1, and one more gives 400. The row with a NUL passes its
// size, 28, because a string built from the bare literal would end at the NUL: 16 bytes of request
// line, 8 of "X-A: 1", NUL and "b", and 4 of line ends.
INSTANTIATE_TEST_SUITE_P(Table, RequestHeadParser, testing::Values(
    HeadCase{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "none"},
    HeadCase{"GET / HTTP/1.0\n\n", "none"},
    HeadCase{"GET /caf\xC3\xA9 HTTP/1.1\r\n\r\n", "none"},
    HeadCase{post("Content-Length: 5\r\n"), "length 5"},
    HeadCase{post("Content-Length: 0\r\n"), "none"},
    HeadCase{post("content-length:  5 \r\nContent-Length: 5\r\n"), "length 5"},
    HeadCase{post("Content-Length: 9223372036854775807\r\n"), "length 9223372036854775807"},
    HeadCase{post("Content-Length: 5\r\nExpect: 100-continue\r\n"), "length 5 continue"},
    HeadCase{post("Content-Length: 5\r\nExpect: 100-continue\r\n", "HTTP/1.0"), "length 5"},
    HeadCase{post("Transfer-Encoding: chunked\r\n"), "chunked"},
    HeadCase{post("Transfer-Encoding: Chunked\r\n"), "chunked"},
    // Lengths that do not give one number.
    HeadCase{post("Content-Length: 5\r\nContent-Length: 6\r\n"), "400"},
    HeadCase{post("Content-Length: 5, 5\r\n"), "400"},
    HeadCase{post("Content-Length: +5\r\n"), "400"},
    HeadCase{post("Content-Length: \r\n"), "400"},
    HeadCase{post("Content-Length: 9223372036854775808\r\n"), "400"},
    HeadCase{post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), "400"},
    // Chunked not last: the body's end cannot be known (400); another coding before it is not done (501).
    HeadCase{post("Transfer-Encoding: gzip\r\n"), "400"},
    HeadCase{post("Transfer-Encoding: chunked, gzip\r\n"), "400"},
    HeadCase{post("Transfer-Encoding: chunked\r\n", "HTTP/1.0"), "400"},
    HeadCase{post("Transfer-Encoding: gzip, chunked\r\n"), "501"},
    HeadCase{post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"), "501"},
    // Request lines.
    HeadCase{"GET / HTTP/2.0\r\n\r\n", "505"},
    HeadCase{"GET / HTTP/1.10\r\n\r\n", "400"},
    HeadCase{"GET / HTTPS/1.1\r\n\r\n", "400"},
    HeadCase{"GET  / HTTP/1.1\r\n\r\n", "400"},
    HeadCase{"GET / HTTP/1.1 \r\n\r\n", "400"},
    HeadCase{"GET /a\tb HTTP/1.1\r\n\r\n", "400"},
    HeadCase{"G@T / HTTP/1.1\r\n\r\n", "400"},
    HeadCase{"HELLO\r\n\r\n", "400"},
    // Header lines.
    HeadCase{"GET / HTTP/1.1\r\nX-A : 1\r\n\r\n", "400"},
    HeadCase{"GET / HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n", "400"},
    HeadCase{"GET / HTTP/1.1\r\nno colon\r\n\r\n", "400"},
    HeadCase{std::string("GET / HTTP/1.1\r\nX-A: 1\0b\r\n\r\n", 28), "400"},
    HeadCase{"GET / HTTP/1.1\r\nX-A: 1\rb\r\n\r\n", "400"},
    HeadCase{"GET / HTTP/1.1\r\nX-A: \x7F\r\n\r\n", "400"}
), test::CaseIndexName());

struct StartCase {
    std::string bytes;
    int expected;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.bytes);
}

class RequestStart : public testing::TestWithParam<StartCase> {};

TEST_P(RequestStart, IsRefusedAsSoonAsItCannotBeARequestLine) {
    EXPECT_EQ(checkRequestStart(GetParam().bytes), GetParam().expected);
}

// The version is judged before the line feed arrives: "GET / HTTP/2.0\r" already gives 505, while
// "GET / HTTP/1." still gives 0.
INSTANTIATE_TEST_SUITE_P(Table, RequestStart, testing::Values(
    // Every start of a sound request line waits for more.
    StartCase{"", 0},
    StartCase{"G", 0},
    StartCase{"M-SEARCH", 0},
    StartCase{"GET ", 0},
    StartCase{"GET /a?b=\xC3\xA9", 0},
    StartCase{"GET / ", 0},
    StartCase{"GET / HTTP/1.", 0},
    StartCase{"GET / HTTP/1.1\r", 0},
    StartCase{"GET / HTTP/1.1\r\nHost: x\r\n", 0},
    // A byte that no method has where the method stands.
    StartCase{"\x01\x02\x03GARBAGE\xFF", 400},
    StartCase{"\xFF", 400},
    StartCase{"\x16\x03\x01\x02\x00\x01\x00\x01\xFC\x03\x03", 400},
    StartCase{" GET", 400},
    StartCase{"GE(T", 400},
    StartCase{"GET\r", 400},
    StartCase{"GET / HTTP/2.0\r", 505},
    // A control byte in the target, or a version that cannot be HTTP/1.x.
    StartCase{"GET  ", 400},
    StartCase{"GET /\x01", 400},
    StartCase{"GET /\t", 400},
    StartCase{"GET / X", 400},
    StartCase{"GET / HTTP/x", 400},
    StartCase{"GET / HTTP/1.1x", 400},
    StartCase{"GET / HTTP/1.1 ", 400},
    // A whole line is judged as the head's first line.
    StartCase{"HELLO\r\n", 400},
    StartCase{"GET / HTTP/2.0\r\n", 505},
    StartCase{"GET / HTTP/1.1\n", 0}
), test::CaseIndexName());

}
}
