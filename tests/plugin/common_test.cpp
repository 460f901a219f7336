/*
 * Tests logging, the panic and requirement macros, the API thread flag, UTF-8 cleaning and string
 * conversions. The test that replaces the log sink puts the default one back before it ends,
 * because the sink outlives a single test. The statements that must abort run in a child process,
 * so a panic callback installed there does not reach other tests.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

namespace ambertallow {
namespace {

using test::CaseIndexName;

std::string hex(const std::string& bytes) {
    std::string ret;
    char buf[4];
    // The unsigned type avoids sign extension, so byte C3 prints as "C3 " and fits the buffer with
    // its terminator.
    for(unsigned char c : bytes) {
        std::snprintf(buf, sizeof(buf), "%02X ", c);
        ret += buf;
    }
    return ret;
}

TEST(Log, DefaultSinkWritesOneLineWithLevelLocationAndMessage) {
    testing::internal::CaptureStderr();
    // __LINE__ must share this line with the log call, and the next two calls must follow
    // directly, as the expected text uses line + 1 and line + 2.
    INFO_LOG("a", 5, "b"); int line = __LINE__;
    WARNING_LOG("w");
    ERROR_LOG(std::string("e"), (uint64_t)7);
    std::string out = testing::internal::GetCapturedStderr();
    std::string location = std::string(__FILE__) + ":" + std::to_string(line);
    EXPECT_EQ(out,
        "INFO @ ambertallow-plugin " + location + " -- a5b\n"
        "WARNING @ ambertallow-plugin " + std::string(__FILE__) + ":" + std::to_string(line + 1) + " -- w\n"
        "ERROR @ ambertallow-plugin " + std::string(__FILE__) + ":" + std::to_string(line + 2) + " -- e7\n");
}

// Held through a shared_ptr, so copies of a callback share one counter and the count rises when
// the last copy is gone.
struct DestructionCounter {
    explicit DestructionCounter(int* count) : count(count) {}
    ~DestructionCounter() { ++*count; }
    int* count;
};

TEST(Log, ReplacedSinkIsDestroyedOnceAndDefaultComesBack) {
    int destroyed = 0;
    std::vector<std::string> received;
    {
        // The local reference ends with this block. From then on the installed callback alone
        // keeps the counter alive.
        std::shared_ptr<DestructionCounter> counter = std::make_shared<DestructionCounter>(&destroyed);
        setLogCallback([counter, &received](LogLevel level, const char*, const char* msg) {
            received.push_back(std::to_string((int)level) + msg);
        });
    }
    WARNING_LOG("to host");
    EXPECT_EQ(received, std::vector<std::string>{"1to host"});
    EXPECT_EQ(destroyed, 0);

    setLogCallback(nullptr);
    EXPECT_EQ(destroyed, 1);
    testing::internal::CaptureStderr();
    INFO_LOG("back");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" -- back\n"), std::string::npos);
    // Still one entry: the message logged after the reset did not reach the old sink.
    EXPECT_EQ(received.size(), 1u);
    EXPECT_EQ(destroyed, 1);
}

TEST(Log, SinkIsReleasedWhenTheLibraryIsUnloaded) {
    void* library = dlopen(UNLOAD_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto install = (void (*)(void (*)(void*), void*))dlsym(library, "unloadProbeInstallLogSink");
    ASSERT_NE(install, nullptr);
    int destroyed = 0;
    // The function and the count both live in the test program, so they stay valid while dlclose
    // runs the library's destructors.
    install([](void* data) { ++*(int*)data; }, &destroyed);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(destroyed, 1);
}

using PanicDeathTest = ::testing::Test;

TEST(PanicDeathTest, PanicsReportOnceAndAbort) {
    EXPECT_DEATH(PANIC("x = ", 3), "^PANIC @ ambertallow-plugin .*common_test\\.cpp:[0-9]+: x = 3\n$");
    // An empty message leaves out the ": " too, so the report ends right after the line number.
    EXPECT_DEATH(PANIC(""), "^PANIC @ ambertallow-plugin .*common_test\\.cpp:[0-9]+\n$");
    EXPECT_DEATH(REQUIRE(1 + 1 == 3), "Requirement '1 \\+ 1 == 3' failed");
    EXPECT_DEATH({
        setPanicCallback([](const char*, const char* msg) { std::fprintf(stderr, "host saw %s\n", msg); });
        PANIC("boom");
    }, "host saw boom");
    EXPECT_DEATH(REQUIRE_API_THREAD, "REQUIRE_API_THREAD failed");
    EXPECT_DEATH({
        APIThreadScope outer;
        APIThreadScope inner;
    }, "Plugin API call made while another API call is running in the same thread");
}

TEST(PanicDeathTest, ApiThreadFlagBelongsToTheThreadThatMadeTheCall) {
    // The scope is open in the thread that runs the statement, yet the check in the other thread
    // must fail. The join gives that thread time to abort with its own message, since destroying a
    // joinable thread would terminate the process.
    EXPECT_DEATH({
        APIThreadScope apiThread;
        std::thread other([]() { REQUIRE_API_THREAD; });
        other.join();
    }, "REQUIRE_API_THREAD failed");
}

struct SanitizeCase {
    std::string input;
    std::string output;
};

class SanitizeUTF8Test : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeUTF8Test, KeepsOnlyWellFormedUTF8WithoutNul) {
    // Compared as hex so that a failure shows readable bytes.
    EXPECT_EQ(hex(sanitizeUTF8(GetParam().input)), hex(GetParam().output)) << hex(GetParam().input);
}

// A broken sequence loses its own bytes but not the ASCII character that interrupts it: C3 41
// leaves 41, and E2 28 A1 leaves 28. Overlong forms (C0 80), surrogates (ED A0 80) and values
// above U+10FFFF (F4 90 80 80) vanish entirely.
INSTANTIATE_TEST_SUITE_P(Table, SanitizeUTF8Test, testing::Values(
    SanitizeCase{"\xC3\xA9", "\xC3\xA9"},
    SanitizeCase{"\xC3\x41", "\x41"},
    SanitizeCase{"\xE2\x82", ""},
    SanitizeCase{"\xC0\x80", ""},
    SanitizeCase{"\xED\xA0\x80", ""},
    SanitizeCase{"\xF4\x90\x80\x80", ""},
    SanitizeCase{std::string("A\0B", 3), "AB"},
    SanitizeCase{"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
    SanitizeCase{"\xEF\xBF\xBF", "\xEF\xBF\xBF"},
    SanitizeCase{"\xF8\x88\x80\x80\x80", ""},
    SanitizeCase{"\xE2\x28\xA1", "\x28"}
), CaseIndexName());

TEST(StringHelpers, ParseStringTakesOnlyAWholeValue) {
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    // Leading space is accepted but trailing space is not. 2147483648 is one above the largest int
    // and gives nullopt instead of wrapping.
    const Case cases[] = {
        {"12", 12}, {"-5", -5}, {" 7", 7}, {"7 ", std::nullopt}, {"12a", std::nullopt}, {"a", std::nullopt},
        {"", std::nullopt}, {"2147483647", 2147483647}, {"2147483648", std::nullopt},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(parseString<int>(c.text), c.expected) << "'" << c.text << "'";
    }
    EXPECT_EQ(parseString<uint64_t>("18446744073709551615"), std::optional<uint64_t>(18446744073709551615ull));
    EXPECT_EQ(parseString<uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(StringHelpers, ToStringAndMallocStrings) {
    EXPECT_EQ(toString(-3), "-3");
    EXPECT_EQ(toString(""), "");
    EXPECT_EQ(toString((uint64_t)18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(toString(std::wstring(L"caf\u00E9 \U0001F600")), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    char* empty = createMallocString("");
    EXPECT_EQ(empty[0], '\0');
    free(empty);
    char* text = createMallocString(std::string("a\0b", 3));
    // Four bytes cover the embedded NUL and the terminator after "b"; a strcmp would stop after
    // "a".
    EXPECT_EQ(std::memcmp(text, "a\0b\0", 4), 0);
    free(text);
}

}
}
