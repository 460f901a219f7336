/*
 * Checks that misuse of the window manager ends the process with the expected panic text. A table
 * pairs each mistake with its text, and one parameterized test opens a window, makes the mistake
 * on the API thread and then asks for another window, because a bad handle from the owner only
 * does harm at the next request. Two further tests need no window: they create a manager with a
 * quality out of range, and drop one that was not closed.
 */
#include "window_test_support.hpp"

#include "secrets.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace ambertallow {
namespace {

using test::TestClient;
using test::WindowFixture;
using test::WindowFixtureOptions;

// Mistakes of the program or the owner end the process with these panics.
// The mistake runs on the API thread.
struct InvariantCase {
    // The second argument is the handle of the window that the test has already opened; entries
    // that need an unknown window ignore it and pass 42.
    std::function<void(WindowFixture& fixture, uint64_t window)> mistake;
    std::string panic;
};

// The owner answers the next window request with this handle.
std::function<void(WindowFixture&, uint64_t)> ownerHandsOut(std::optional<uint64_t> handle) {
    // The handle is captured by value because the function is kept in the table and runs long
    // after this call has returned.
    return [handle](WindowFixture& fixture, uint64_t window) {
        // Without a fixed handle the owner repeats that of the open window, which makes a
        // duplicate. Nothing fails here yet: the answer waits for the test's final request for
        // "/".
        fixture.host->queueCreateAnswer(handle.value_or(window));
    };
}

// The panic text as a regular expression that matches it literally.
std::string literal(const std::string& text) {
    std::string ret;
    for(char c : text) {
        // The panic texts contain parentheses, dots and bars. Unescaped, "count(handle)" would be
        // a group that matches "counthandle" and not the text itself.
        if(std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) {
            ret += '\\';
        }
        ret += c;
    }
    return ret;
}

class WindowInvariantsDeathTest : public testing::TestWithParam<InvariantCase> {};

// Window 1 is open, its page loaded, and it does not allow PNG.
TEST_P(WindowInvariantsDeathTest, BrokenInvariantIsFatal) {
    // In this style the child process runs the test binary again up to the death test, rather than
    // carrying on from a fork, which is unreliable once a process has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH({
        WindowFixture fixture;
        TestClient client = fixture.open("/", "User-Agent: Win16\r\n");
        client.loadPage();
        fixture.call([&]() { GetParam().mistake(fixture, client.handle()); });
        fixture.get("/");
    }, literal(GetParam().panic));
}

// qualityChanged takes a position in the quality list, where position p stands for quality p + 10.
// Position 91 is therefore 101, one above the limit of 100 without PNG, and -1 is 9, one below the
// minimum. INT_MAX has to end at the upper check too, although adding 10 to it does not fit an
// int.
INSTANTIATE_TEST_SUITE_P(Table, WindowInvariantsDeathTest, testing::Values(
    InvariantCase{ownerHandsOut(0), "Requirement 'handle' failed"},
    InvariantCase{ownerHandsOut(std::nullopt), "Requirement '!windows_.count(handle)' failed"},
    InvariantCase{[](WindowFixture& fixture, uint64_t) { fixture.manager->notifyViewChanged(42); }, "Requirement 'it != windows_.end()' failed"},
    InvariantCase{[](WindowFixture& fixture, uint64_t) { fixture.manager->needsClipboardButtonQuery(42); }, "Requirement 'windows_.count(window)' failed"},
    InvariantCase{[](WindowFixture& fixture, uint64_t w) { fixture.manager->qualityChanged(w, 91); }, "Requirement 'quality <= (allowPNG_ ? 101 : 100)' failed"},
    InvariantCase{[](WindowFixture& fixture, uint64_t w) { fixture.manager->qualityChanged(w, INT_MAX); }, "Requirement 'quality <= (allowPNG_ ? 101 : 100)' failed"},
    InvariantCase{[](WindowFixture& fixture, uint64_t w) { fixture.manager->qualityChanged(w, -1); }, "Requirement 'quality >= 10' failed"},
    InvariantCase{
        [](WindowFixture& fixture, uint64_t w) { fixture.manager->setCursor(w, 3); },
        "Requirement 'cursorSignal >= 0 && cursorSignal < ImageCompressor::CursorSignalCount' failed"
    },
    InvariantCase{
        [](WindowFixture& fixture, uint64_t w) { fixture.manager->startFileUpload(w); fixture.manager->startFileUpload(w); },
        "Requirement '!inFileUploadMode_' failed"
    },
    InvariantCase{[](WindowFixture& fixture, uint64_t w) { fixture.manager->cancelFileUpload(w); }, "Requirement 'inFileUploadMode_' failed"},
    InvariantCase{
        [](WindowFixture& fixture, uint64_t w) { std::string reason; fixture.manager->createPopupWindow(w, 0, reason); },
        "Requirement 'popupWindow' failed"
    },
    InvariantCase{
        [](WindowFixture& fixture, uint64_t w) { std::string reason; fixture.manager->createPopupWindow(w, w, reason); },
        "Requirement '!windows_.count(popupWindow)' failed"
    },
    InvariantCase{[](WindowFixture& fixture, uint64_t) { fixture.manager->close(); fixture.manager->close(); }, "Requirement '!closed_' failed"}
), test::CaseIndexName());

// 102 is one above the highest default quality, so creation itself must fail.
TEST(WindowManagerDeathTest, QualityOutsideItsRangeIsFatal) {
    EXPECT_DEATH({
        APIThreadScope apiThread;
        WindowManager::create(nullptr, std::make_shared<SecretGenerator>(), "x", 102, true, std::make_shared<UploadGate>("x"));
    }, literal("Requirement 'defaultQuality >= 10 && defaultQuality <= 101' failed"));
}

// Nobody keeps the created manager, so it is destroyed without close() having been called. The
// quality of 80 is in range, which leaves the missing close as the only failed requirement.
TEST(WindowManagerDeathTest, DroppingAnOpenManagerIsFatal) {
    EXPECT_DEATH({
        APIThreadScope apiThread;
        WindowManager::create(nullptr, std::make_shared<SecretGenerator>(), "x", 80, true, std::make_shared<UploadGate>("x"));
    }, literal("Requirement 'closed_' failed"));
}

}
}
