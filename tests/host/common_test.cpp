/*
 * Checks logging, panics, text conversion and the seeding of random engines. Log tests compare
 * captured stderr with text rebuilt from __FILE__ and __LINE__, while panic tests run the failing
 * statement in a child process and match its signal and stderr. The string tests are mostly tables
 * of inputs and results that fix what is refused, dropped or converted.
 */
#include <csignal>
#include <cstdint>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "cef_logging.hpp"
#include "common.hpp"

namespace {

std::string location(int line) {
    return std::string(__FILE__) + ":" + std::to_string(line);
}

// A pattern that matches the given text literally.
std::string escaped(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // $& stands for the matched character, so x.cpp becomes x\.cpp and the dot no longer matches
    // just any character.
    return std::regex_replace(text, special, R"(\$&)");
}

// A pattern that matches exactly the given text and nothing else.
std::string exactly(const std::string& text) {
    // Death tests look for the pattern anywhere in stderr; the anchors make extra output fail.
    return "^" + escaped(text) + "$";
}

// Stands for a message part that fails while the text is being put together.
struct ThrowsWhenPrinted {};

std::ostream& operator<<(std::ostream& out, const ThrowsWhenPrinted&) {
    throw std::runtime_error("cannot print");
    return out;
}

TEST(HostLog, LinesAreLevelLocationAndPartsJoinedWithoutSpaces) {
    testing::internal::CaptureStderr();
    // __LINE__ and the macro must share a line, or the expected number is off.
    int infoLine = __LINE__; INFO_LOG("a", 1, "b");
    int warningLine = __LINE__; WARNING_LOG(std::string("size "), (uint64_t)18446744073709551615ull, " ratio ", 0.5);
    int errorLine = __LINE__; ERROR_LOG();
    std::string expected =
        "INFO @ " + location(infoLine) + " -- a1b\n" +
        "WARNING @ " + location(warningLine) + " -- size 18446744073709551615 ratio 0.5\n" +
        "ERROR @ " + location(errorLine) + " -- \n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
}

TEST(HostLog, ReadyLocationIsKeptAsItIs) {
    testing::internal::CaptureStderr();
    // The wide text comes out as UTF-8, and the path without the quotes that streaming a
    // std::filesystem::path would add.
    LogWriter("ERROR", std::string("libplugin.so src/x.cpp:7"))(std::wstring(L"wide \u00e9"), -3, std::filesystem::path("/tmp/f"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR @ libplugin.so src/x.cpp:7 -- wide \xC3\xA9-3/tmp/f\n");
}

TEST(HostPanicDeathTest, PanicWithoutPartsEndsWithTheLocation) {
    int line = __LINE__; EXPECT_EXIT(PANIC(), testing::KilledBySignal(SIGABRT), exactly("PANIC @ " + location(line) + "\n"));
}

TEST(HostPanicDeathTest, PanicJoinsItsPartsAfterAColon) {
    int line = __LINE__; EXPECT_EXIT(PANIC("Invalid ", 7, " mode"), testing::KilledBySignal(SIGABRT), exactly("PANIC @ " + location(line) + ": Invalid 7 mode\n"));
}

TEST(HostPanicDeathTest, FailedRequirementNamesTheExpressionAsWritten) {
    const char* buf = nullptr;
    int line = __LINE__; EXPECT_EXIT(REQUIRE(buf != nullptr), testing::KilledBySignal(SIGABRT), exactly("PANIC @ " + location(line) + ": Requirement 'buf != nullptr' failed\n"));
}

TEST(HostPanicDeathTest, RequirementThatHoldsDoesNothing) {
    int value = 1;
    REQUIRE(value == 1);
}

TEST(HostPanicDeathTest, PanicWhoseMessageCannotBeBuiltStillEndsWithTheLocation) {
    // The exception must not replace the abort, and even the printable "x" is left out of the
    // message.
    int line = __LINE__; EXPECT_EXIT(PANIC("x", ThrowsWhenPrinted()), testing::KilledBySignal(SIGABRT), exactly("PANIC @ " + location(line) + "\n"));
}

TEST(HostPanicDeathTest, PanicReportsThroughTheEnginesFatalLogOnceEnabled) {
    int line = __LINE__;
    // The engine's log is enabled inside the statement, so it changes only the child process. The
    // panic sits one line below __LINE__, hence line + 1.
    EXPECT_EXIT({ enableCEFFatalPanic(); PANIC("late"); }, testing::KilledBySignal(SIGABRT),
        "^" + escaped("PANIC @ " + location(line + 1) + ": late\n") + "\\[FATAL:common\\.cpp\\([0-9]+\\)\\] \n$");
}

TEST(HostPanicDeathTest, PanicSkipsTheEnginesLogWhenItsLevelHidesFatal) {
    int line = __LINE__;
    // A minimum level above fatal silences the engine's line, yet the process must still end by
    // SIGABRT.
    EXPECT_EXIT({ enableCEFFatalPanic(); cef_set_min_log_level(CEF_LOG_SEVERITY_FATAL + 1); PANIC("late"); }, testing::KilledBySignal(SIGABRT),
        exactly("PANIC @ " + location(line + 1) + ": late\n"));
}

TEST(HostStrings, ToStringUsesTheStreamFormat) {
    EXPECT_EQ(toString(1.0), "1");
    EXPECT_EQ(toString(0.1), "0.1");
    EXPECT_EQ(toString(0.5), "0.5");
    // Streams print six significant digits by default, so 1234567 is rounded to 1.23457e+06.
    EXPECT_EQ(toString(1234567.0), "1.23457e+06");
    EXPECT_EQ(toString(-42), "-42");
    EXPECT_EQ(toString((uint64_t)18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(toString("text"), "text");
    EXPECT_EQ(toString(std::wstring()), "");
    EXPECT_EQ(toString(std::wstring(L"\u20ac\U0001F600")), "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

template <typename T>
struct ParseCase {
    std::string text;
    std::optional<T> expected;
};

template <typename T>
void expectParses(const std::vector<ParseCase<T>>& cases) {
    for(const ParseCase<T>& c : cases) {
        EXPECT_EQ(parseString<T>(c.text), c.expected) << "text '" << c.text << "'";
    }
}

TEST(HostStrings, ParseStringTakesOnlyTheWholeText) {
    // Leading blanks are skipped, but anything left after the number refuses the text, so 0x10
    // fails at the x. Values one past either end of the range are refused, not clamped.
    expectParses<int>({
        {"42", 42}, {" 42", 42}, {"\t-7", -7}, {"+5", 5}, {"42 ", std::nullopt}, {"42a", std::nullopt},
        {"", std::nullopt}, {" ", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
        {"-2147483648", INT32_MIN}, {"-2147483649", std::nullopt}, {"0x10", std::nullopt},
    });
    expectParses<double>({
        {"1e3", 1000.0}, {"0.5", 0.5}, {" 2e0", 2.0}, {"-1", -1.0}, {"abc", std::nullopt}, {"1.5x", std::nullopt}, {"", std::nullopt},
        {"1e400", std::nullopt},
    });
}

TEST(HostStrings, UnsignedParseRefusesASignInsteadOfWrapping) {
    // The standard conversions would turn -1 into 18446744073709551615, so a sign is refused
    // altogether, even in +1 and -0.
    expectParses<uint64_t>({
        {"5", 5}, {" 5", 5}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {" -1", std::nullopt}, {"+1", std::nullopt},
        {"-0", std::nullopt}, {"", std::nullopt},
    });
}

struct UTF8Case {
    std::string input;
    std::string kept;
    std::vector<uint32_t> codePoints;
};

TEST(HostStrings, MalformedUTF8IsDroppedByteByByte) {
    // The first five rows hold a NUL, an overlong form, a surrogate, a value above 10FFFF and a
    // cut-off sequence. A bad lead byte does not take its neighbour along: E2 41 keeps the A. Both
    // functions must agree on what survives.
    const UTF8Case cases[] = {
        {std::string("A\0B", 3), "AB", {0x41, 0x42}},
        {"\xC0\x80", "", {}},
        {"\xED\xA0\x80", "", {}},
        {"\xF4\x90\x80\x80", "", {}},
        {"\xE2\x82", "", {}},
        {"\xE2\x41", "A", {0x41}},
        {"\x80\xBFz\xF8\xFF", "z", {0x7A}},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", {0xE9, 0x20AC, 0x1F600, 0x10FFFF}},
        {"\xEF\xBF\xBF\xEE\x80\x80\xED\x9F\xBF", "\xEF\xBF\xBF\xEE\x80\x80\xED\x9F\xBF", {0xFFFF, 0xE000, 0xD7FF}},
    };
    for(const UTF8Case& c : cases) {
        EXPECT_EQ(sanitizeUTF8String(c.input), c.kept) << testing::PrintToString(c.input);
        EXPECT_EQ(utf8ToCodepoints(c.input), c.codePoints) << testing::PrintToString(c.input);
    }
}

TEST(HostStrings, AsciiToLowerChangesOnlyTheLettersAToZ) {
    EXPECT_EQ(asciiToLower("AbC-Z\xC3\x89"), "abc-z\xC3\x89");
}

TEST(HostRandom, EachSeededEngineIsSeededAfresh) {
    std::set<uint32_t> firstDraws;
    for(int i = 0; i < 8; ++i) {
        // Engines with a common seed would draw the same first number and leave fewer than 8
        // entries in the set.
        firstDraws.insert(seededRandomEngine()());
    }
    EXPECT_EQ(firstDraws.size(), 8u);
}

}
