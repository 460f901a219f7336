/*
 * Pins down the engine helpers for reference counting, string conversion, base64 and URI escapes.
 * The tests are independent and compare results with fixed texts, including malformed input, where
 * the exact outcome matters to code that compares encoded text.
 */
#include <gtest/gtest.h>

#include "cef_base.hpp"
#include "cef_parser.hpp"
#include "cef_string.hpp"

namespace {

// Reports its destruction through a flag owned by the test, which must outlive the object.
class Counted : public virtual CefBaseRefCounted {
public:
    explicit Counted(bool& destroyed) : destroyed_(destroyed) {}
    ~Counted() override { destroyed_ = true; }

private:
    bool& destroyed_;

    IMPLEMENT_REFCOUNTING(Counted);
};

TEST(EngineRefCounting, ObjectGoesWithItsLastReference) {
    bool destroyed = false;
    CefRefPtr<Counted> first = new Counted(destroyed);
    EXPECT_TRUE(first->HasOneRef());
    // The second reference has the base type, so the last release must still reach the derived
    // destructor.
    CefRefPtr<CefBaseRefCounted> second = first;
    EXPECT_FALSE(first->HasOneRef());
    first = nullptr;
    EXPECT_FALSE(destroyed);
    second = nullptr;
    EXPECT_TRUE(destroyed);
}

TEST(EngineString, ConvertsBetweenUTF8WideAndUTF16) {
    const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    CefString str(utf8);
    // Ten UTF-8 bytes become 1 + 1 + 1 + 2 = 5 UTF-16 units.
    EXPECT_EQ(str.length(), 5u) << "the emoji takes a surrogate pair";
    EXPECT_EQ(str.ToString(), utf8);
    EXPECT_EQ(str.ToWString(), L"a\u00e9\u20ac\U0001F600");
    EXPECT_EQ(CefString(std::wstring(L"a\u00e9\u20ac\U0001F600")), str);
}

TEST(EngineString, MalformedInputBecomesReplacementCharacters) {
    // Each bad byte gives its own replacement: one for 0xFF, three for the encoded surrogate ED A0
    // 80.
    EXPECT_EQ(CefString(std::string("x\xFFy\xED\xA0\x80")).ToString(), "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The literals are split because a following 'b' would be read as another hex digit.
    EXPECT_EQ(CefString(std::u16string(u"a\xD800" u"b")).ToString(), "a\xEF\xBF\xBD" "b");
    // 0x110000 is one past the last Unicode code point.
    EXPECT_EQ(CefString(std::wstring(1, (wchar_t)0x110000)).ToString(), "\xEF\xBF\xBD");
}

// Turns a missing result into a visible text, so that it can't be mistaken for empty bytes.
std::string decoded(const std::string& base64) {
    CefRefPtr<CefBinaryValue> value = CefBase64Decode(base64);
    if(!value) {
        return "(none)";
    }
    std::string bytes(value->GetSize(), '\0');
    value->GetData(bytes.data(), bytes.size(), 0);
    return bytes;
}

TEST(EngineBase64, RoundTripsEveryTailLength) {
    const std::pair<std::string, std::string> cases[] = {
        {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xFB\xFF\xBF", "+/+/"},
    };
    for(const auto& [bytes, text] : cases) {
        EXPECT_EQ(CefBase64Encode(bytes.data(), bytes.size()).ToString(), text);
        EXPECT_EQ(decoded(text), bytes) << text;
    }
}

TEST(EngineBase64, OnlyCanonicalPaddedTextDecodes) {
    // "Zh==" is refused because 'h' is 33, binary 100001: its low four bits lie beyond the one
    // decoded byte and must be zero, as in "Zg==".
    for(const char* text : {"", "Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zm9*"}) {
        EXPECT_EQ(decoded(text), "(none)") << "'" << text << "'";
    }
}

TEST(EngineURI, EncodeEscapesAllButTheUnreservedCharacters) {
    EXPECT_EQ(CefURIEncode(std::string("aZ09-_.!~*'() +/=%\xC3\xA9"), false).ToString(), "aZ09-_.!~*'()%20%2B%2F%3D%25%C3%A9");
    EXPECT_EQ(CefURIEncode(std::string("a b"), true).ToString(), "a+b");
}

TEST(EngineURI, DecodeFollowsTheRule) {
    const auto all = (cef_uri_unescape_rule_t)(UU_NORMAL | UU_SPACES | UU_PATH_SEPARATORS | UU_URL_SPECIAL_CHARS_EXCEPT_PATH_SEPARATORS);
    // Lower-case hex digits are accepted, while the raw '+' and the unfinished "%4" stay as they
    // are.
    EXPECT_EQ(CefURIDecode(std::string("%2b%2F%3D%20+x%4"), false, all).ToString(), "+/= +x%4");
    // The normal rule alone decodes the letter but keeps space, slash and equals sign escaped.
    EXPECT_EQ(CefURIDecode(std::string("%41%20%2F%3D"), false, UU_NORMAL).ToString(), "A%20%2F%3D");
    EXPECT_EQ(CefURIDecode(std::string("%41+"), false, UU_NONE).ToString(), "%41+");
    EXPECT_EQ(CefURIDecode(std::string("a+b"), false, (cef_uri_unescape_rule_t)(UU_NORMAL | UU_REPLACE_PLUS_WITH_SPACE)).ToString(), "a b");
    // One invalid byte keeps the whole text escaped, even the %41 that would otherwise become 'A'.
    EXPECT_EQ(CefURIDecode(std::string("%FF%41"), true, UU_NORMAL).ToString(), "%FF%41") << "not UTF-8: left as it was";
}

}
