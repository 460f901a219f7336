/*
 * Checks that text payloads survive being packed into signed data URLs and that changed URLs are
 * refused. Creating a URL hashes key and payload, puts the hex digest before the payload, then
 * applies base64 and percent escapes. Reading takes the same key and gives the payload back, or
 * nothing if the text differs from what signing would have produced. The body decoder is also
 * tested alone, because it accepts spellings that the signed reader must refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cef_parser.hpp"
#include "data_url.hpp"

namespace {

std::string allByteValues() {
    std::string bytes;
    for(int i = 0; i < 256; ++i) {
        bytes.push_back((char)i);
    }
    return bytes;
}

std::string percentEscape(char ch) {
    const char* hex = "0123456789ABCDEF";
    // The high digit needs the cast: where char is signed, 0xFB is -5, and shifting that would
    // index before the array. 'Y' is 0x59 and gives "%59".
    return {'%', hex[(unsigned char)ch >> 4], hex[ch & 0xF]};
}

// The URL part after the prefix for the body, escaped as a signed URL escapes it.
std::string encodedBody(const std::string& body) {
    return CefURIEncode(CefBase64Encode(body.data(), body.size()), false).ToString();
}

class SignedDataURLTest : public testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no two tests share a key.
    std::string key_ = generateDataURLSignKey();
};

TEST_F(SignedDataURLTest, SignKeyIsHashLengthRandomBytes) {
    EXPECT_EQ(key_.size(), HashLength);
    EXPECT_NE(generateDataURLSignKey(), key_);
}

TEST_F(SignedDataURLTest, EveryPayloadRoundTrips) {
    // The explicit length keeps the zero byte, at which the literal alone would end.
    std::vector<std::string> payloads = {
        "", "x", "https://example.com/a?b=c&d=e#f", "Gr\xC3\xBC\xC3\x9F\x65", std::string("a\0b\n", 4), allByteValues(),
        std::string(5000, 'p'),
    };
    for(const std::string& payload : payloads) {
        std::string url = createSignedDataURL(payload, key_);
        EXPECT_TRUE(url.starts_with("data:text/plain;base64,")) << url;
        // An empty optional is unequal to an empty string, so the "" payload must be read back as
        // valid, not refused.
        EXPECT_EQ(readSignedDataURL(url, key_), payload) << url;
    }
}

TEST_F(SignedDataURLTest, BaseSixtyFourSpecialCharactersAreEscaped) {
    // 64 digest digits and 256 bytes: 320 bytes, so one '=' of padding.
    std::string url = createSignedDataURL(allByteValues(), key_);
    // These characters are certain to occur: bytes 248, 249, 250 form one group starting with 248
    // >> 2 = 62, '+', and the last two bytes, 254 and 255, become "/v8=".
    for(const char* escape : {"%2B", "%2F", "%3D"}) {
        EXPECT_NE(url.find(escape), std::string::npos) << escape;
    }
    // The search skips the prefix, which has a '/' of its own.
    for(char raw : {'+', '/', '='}) {
        EXPECT_EQ(url.find(raw, dataUrlPrefix.size()), std::string::npos) << raw;
    }
}

TEST_F(SignedDataURLTest, BodyIsDigestOfKeyAndPayloadFollowedByPayload) {
    std::string url = createSignedDataURL("payload", key_);
    EXPECT_EQ(url, std::string(dataUrlPrefix) + encodedBody(sha3HexDigest(key_ + "payload") + "payload"));
}

TEST_F(SignedDataURLTest, OtherKeyIsRefused) {
    std::string url = createSignedDataURL("payload", key_);
    std::string otherKey = key_;
    otherKey[0] ^= 1;
    EXPECT_EQ(readSignedDataURL(url, otherKey), std::nullopt);
}

TEST_F(SignedDataURLTest, EveryChangedAddedOrRemovedCharacterIsRefused) {
    // The payload is bytes 200 to 255: with the digest 64 + 56 = 120 bytes, so 160 base64
    // characters without padding.
    std::string url = createSignedDataURL(allByteValues().substr(200), key_);
    for(size_t i = 0; i < url.size(); ++i) {
        std::vector<std::string> tampered;
        tampered.push_back(url.substr(0, i) + url.substr(i + 1));
        for(char ch : {'A', 'a', '0', '%', '+', '/', '=', ' '}) {
            // Replacing a character by itself would give the valid URL again.
            if(url[i] != ch) {
                tampered.push_back(url.substr(0, i) + ch + url.substr(i + 1));
            }
            tampered.push_back(url.substr(0, i) + ch + url.substr(i));
        }
        for(const std::string& changed : tampered) {
            ASSERT_EQ(readSignedDataURL(changed, key_), std::nullopt) << changed;
        }
    }
    // The loop inserts only before existing characters, so appending needs its own check.
    EXPECT_EQ(readSignedDataURL(url + "A", key_), std::nullopt);
}

TEST_F(SignedDataURLTest, OtherSpellingOfTheSameBodyIsRefused) {
    std::string payload = allByteValues();
    std::string url = createSignedDataURL(payload, key_);
    size_t escape = url.find("%2F");
    ASSERT_NE(escape, std::string::npos);
    // The body starts with a hex digit, whose upper six bits encode to a capital letter ('0' is
    // 0x30, 12, 'M'). The match is therefore the first body character, not the F of an escape.
    size_t letter = url.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ", dataUrlPrefix.size());
    ASSERT_NE(letter, std::string::npos);

    std::string lowerCaseEscape = url;
    lowerCaseEscape.replace(escape, 3, "%2f");
    std::string escapedLetter = url;
    escapedLetter.replace(letter, 1, percentEscape(url[letter]));
    std::string unescapedSlash = url;
    unescapedSlash.replace(escape, 3, "/");

    for(const std::string& changed : {lowerCaseEscape, escapedLetter, unescapedSlash}) {
        // All spellings must decode to the same bytes, or the refusal below would prove nothing
        // about spelling.
        ASSERT_EQ(decodeDataURLBody(changed.substr(dataUrlPrefix.size())), decodeDataURLBody(url.substr(dataUrlPrefix.size())));
        EXPECT_EQ(readSignedDataURL(changed, key_), std::nullopt) << changed;
    }
}

TEST_F(SignedDataURLTest, ShortOrForeignURLsAreRefused) {
    // One character short of the 64 digest digits.
    std::string shortBody(63, 'f');
    std::string url = createSignedDataURL("payload", key_);
    std::vector<std::string> urls = {
        "",
        std::string(dataUrlPrefix),
        std::string(dataUrlPrefix) + encodedBody(shortBody),
        "DATA:text/plain;base64," + url.substr(dataUrlPrefix.size()),
        "data:text/html;base64," + url.substr(dataUrlPrefix.size()),
        "https://example.com/",
    };
    for(const std::string& foreign : urls) {
        EXPECT_EQ(readSignedDataURL(foreign, key_), std::nullopt) << foreign;
    }
}

TEST(DataURLBodyTest, EscapesAreUndoneBeforeBase64) {
    EXPECT_EQ(decodeDataURLBody("YQ%3D%3D"), "a");
    EXPECT_EQ(decodeDataURLBody("%59%51=="), "a");
    EXPECT_EQ(decodeDataURLBody("%2B%2F8%3D"), "\xFB\xFF");
    // A raw '+' must stay a plus and not turn into a space.
    EXPECT_EQ(decodeDataURLBody("+/8="), "\xFB\xFF");
}

TEST(DataURLBodyTest, TextThatIsNotBase64OrEmptyGivesNothing) {
    // Covers unfinished escapes, missing padding, foreign characters and escaped zero bytes.
    for(const char* text : {"", "%", "%3", "YQ", "Y", "!!!!", "%00%00%00%00"}) {
        EXPECT_EQ(decodeDataURLBody(text), std::nullopt) << text;
    }
}

TEST(SignedDataURLDeathTest, KeyOfOtherLengthIsFatal) {
    // The expected message is a regular expression, hence the escaped parentheses. The call runs
    // in a child process, so its end doesn't stop the other tests.
    EXPECT_DEATH(createSignedDataURL("payload", std::string(31, 'k')), "Requirement 'signKey.size\\(\\) == HashLength' failed");
}

}
