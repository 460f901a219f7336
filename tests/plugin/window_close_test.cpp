/*
 * Checks how a window ends: through client silence, through the page's close request, or through a
 * call from the program. A test client plays the browser, and the outcome is read from the host's
 * recorded events, the log and the HTTP answers. Where one timeout is being tested, the other is
 * set to an hour, so a closed window can only be the work of the short one.
 */
#include "window_test_support.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::TestClient;
using test::WindowFixture;
using test::WindowFixtureOptions;

// The second limit takes over from the first once the page has sent its close request.
WindowFixtureOptions timeouts(std::chrono::nanoseconds normal, std::chrono::nanoseconds shortened) {
    WindowFixtureOptions options;
    options.timings.inactivityTimeout = normal;
    options.timings.shortenedInactivityTimeout = shortened;
    return options;
}

TEST(WindowClosing, SilentClientClosesTheWindowOnceAfterTheTimeout) {
    test::LogCapture log;
    WindowFixture fixture(timeouts(50ms, 1h));
    TestClient client = fixture.open();
    EXPECT_TRUE(test::eventually([&]() { return fixture.host->hasEvent("closed 1"); }));
    EXPECT_TRUE(log.contains("Closing window 1 due to inactivity timeout"));
    EXPECT_FALSE(log.contains("shortened"));
    Answer answer = client.get("/");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "ERROR: Invalid window handle\n");
    // The count is taken after the manager has shut down, because shutting down must not report an
    // already closed window again.
    fixture.closeManager();
    std::vector<std::string> events = fixture.host->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "closed 1"), 1);
}

// Loads and close requests raise the same index: 1 after the first load, 2 after the close, 3
// after the second load. The repeated close still carries index 1, so it is refused and raises
// nothing.
TEST(WindowClosing, CloseRequestRaisesThePageIndexOnce) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    Answer closeAnswer = client.get("/close/1/");
    EXPECT_EQ(closeAnswer.status, 200);
    EXPECT_EQ(closeAnswer.body, "OK");
    EXPECT_EQ(closeAnswer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    for(std::string rest : {"/close/1/", "/image/1/1/1/800/600/0/", "/iframe/1/1/"}) {
        Answer answer = client.get(rest);
        EXPECT_EQ(answer.status, 400) << rest;
        EXPECT_EQ(answer.body, "ERROR: Outdated request") << rest;
    }
    client.loadPage();
    EXPECT_EQ(client.mainIdx(), 3u);
    EXPECT_EQ(client.image().status, 200);
}

TEST(WindowClosing, UnloadedPageClosesTheWindowAfterTheShortTimeout) {
    test::LogCapture log;
    WindowFixture fixture(timeouts(1h, 50ms));
    TestClient client = fixture.open();
    client.loadPage();
    ASSERT_EQ(client.get("/close/1/").status, 200);
    EXPECT_TRUE(test::eventually([&]() { return fixture.host->hasEvent("closed 1"); }));
    EXPECT_TRUE(log.contains("Closing window 1 due to inactivity timeout (shortened due to client close signal)"));
}

TEST(WindowClosing, ReloadAfterTheCloseRequestKeepsTheWindow) {
    WindowFixture fixture(timeouts(1h, 1s));
    TestClient client = fixture.open();
    client.loadPage();
    ASSERT_EQ(client.get("/close/1/").status, 200);
    client.loadPage();
    // Sleeps past the one-second shortened timeout, so a window the reload had not rescued would
    // be gone by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fixture.host->hasEvent("closed 1"));
    EXPECT_EQ(client.get("/iframe/3/1/").body, "OK");
}

TEST(WindowClosing, ClosingAnswersTheWaitingImageRequestAtOnce) {
    WindowFixtureOptions options;
    options.timings.imageSendTimeout = 1h;
    WindowFixture fixture(options);
    TestClient client = fixture.open();
    client.loadPage();
    ASSERT_TRUE(client.imageUntil([](size_t width, size_t) { return width >= 64; }));
    std::future<Answer> waiting = std::async(std::launch::async, [&]() { return client.image("MMO_1_1/", 0); });
    // The recorded move proves that the request has arrived. Without this step the 100 ms wait
    // below could pass merely because the thread had not started.
    ASSERT_TRUE(test::eventually([&]() { return fixture.host->hasEvent("move 1 1 1"); }));
    ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "the request waits for a new image";
    // Empties the record, so that the last check sees only what closing the window and the manager
    // adds.
    fixture.host->takeEvents();
    fixture.call([&]() { fixture.manager->closeWindow(client.handle()); });
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiting.get().status, 200);
    fixture.closeManager();
    EXPECT_TRUE(fixture.host->events().empty()) << "a window closed by the program is not reported";
}

}
}
