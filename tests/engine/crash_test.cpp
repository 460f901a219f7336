// Chromium or a page dying under live browsers: every browser still gets its
// OnBeforeClose and the host goes on.

#include "engine_test_support.hpp"

#include "browser_engine.hpp"

namespace enginetest {
namespace {

using EngineCrash = EngineTest;

TEST_F(EngineCrash, CrashedPageClosesItsBrowserOnly) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    CefRefPtr<RecordingClient> crashing = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(crashing, server_.url("/a")));
    ASSERT_TRUE(openBrowser(other, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return crashing->title() == "a" && other->title() == "a"; }));

    crashing->browser()->GetMainFrame()->LoadURL("chrome://crash");
    ASSERT_TRUE(runUntil([&]() { return crashing->closed(); })) << describe(crashing);
    EXPECT_EQ(crashing->count("OnBeforeClose"), 1u);
    EXPECT_EQ(crashing->log().back(), "OnBeforeClose");
    EXPECT_FALSE(other->closed());
    closeBrowser(other);
}

TEST_F(EngineCrash, DeadChromiumClosesEveryBrowser) {
    server_.setPage("/a", "<html><head><title>a</title></head></html>");
    CefRefPtr<RecordingClient> first = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> second = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(first, server_.url("/a")));
    ASSERT_TRUE(openBrowser(second, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return first->title() == "a" && second->title() == "a"; }));

    engine::BrowserEngine::current()->client().send("Browser.crash");
    ASSERT_TRUE(runUntil([&]() { return first->closed() && second->closed(); }));
    EXPECT_EQ(first->count("OnBeforeClose"), 1u);
    EXPECT_EQ(second->count("OnBeforeClose"), 1u);

    // Calls on the dead browser do nothing; no new browser can be made.
    first->browser();
    CefRefPtr<RecordingClient> late = new RecordingClient(320, 200);
    EXPECT_FALSE(CefBrowserHost::CreateBrowser(CefWindowInfo(), late, server_.url("/a"), CefBrowserSettings(), nullptr, nullptr));
    CefShutdown();
}

}
}
