// The server with real windows on the real engine and the real plug-in: a
// client of the plug-in opens a window, its page opens a popup through the
// plug-in's handshake and closes it again, and the shutdown waits for every
// browser before the plug-in.

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "config.hpp"
#include "engine_test_support.hpp"
#include "globals.hpp"
#include "ovra_plugin.hpp"
#include "server.hpp"
#include "../host/loopback_http_test_support.hpp"

namespace enginetest {
namespace {

using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The plug-in calls the server makes about windows, such as "popup 1 2 accepted".
std::vector<std::string> pluginCalls;
// Filled by startServer before it replaces the table entries, and null until then; the recorders
// below forward through these.
OvraPluginAPI_createPopupWindow_Func realCreatePopupWindow;
OvraPluginAPI_closeWindow_Func realCloseWindow;

// Records after the real call, since the plug-in's answer is part of the entry: parent 1, popup 2
// and a nonzero answer give "popup 1 2 accepted".
int32_t recordingCreatePopupWindow(OvraPluginAPI_Context* ctx, uint64_t parent, uint64_t popup, char** msg) {
    int32_t accepted = realCreatePopupWindow(ctx, parent, popup, msg);
    pluginCalls.push_back("popup " + std::to_string(parent) + " " + std::to_string(popup) + (accepted ? " accepted" : " refused"));
    return accepted;
}

// Records before the real call, so an entry tells that the server asked for the close, not that
// the plug-in has finished it.
void recordingCloseWindow(OvraPluginAPI_Context* ctx, uint64_t window) {
    pluginCalls.push_back("close " + std::to_string(window));
    realCloseWindow(ctx, window);
}

// Compares whole entries, so "close 2" does not match "close 21".
bool recorded(const std::string& call) {
    return std::find(pluginCalls.begin(), pluginCalls.end(), call) != pluginCalls.end();
}

class CompletionRecorder : public ServerEventHandler {
public:
    void onServerShutdownComplete() override { complete = true; }

    bool complete = false;
};

class ServerEngine : public EngineTest {
protected:
    // The calls are kept outside the fixture and would otherwise carry over from test to test.
    ServerEngine() : previousGlobals_(globals) { pluginCalls.clear(); }

    ~ServerEngine() override {
        // gtest allows one stderr capture at a time, so one left open by a failed ASSERT must end
        // here before another test begins its own.
        if(capturing_) {
            GetCapturedStderr();
        }
        // A test that stopped early can leave the server running, so it is shut down here and
        // waited for. hostServer_ is null when startServer was never reached.
        if(hostServer_ && hostServer_->state() != Server::ShutdownComplete) {
            hostServer_->shutdown();
            EXPECT_TRUE(runUntil([this]() { return completion_->complete; })) << "the server never completed its shutdown";
        }
        // The server is let go before the globals it was started with are put back.
        hostServer_.reset();
        globals = previousGlobals_;
    }

    void captureLog() {
        CaptureStderr();
        capturing_ = true;
    }

    std::string capturedLog() {
        // Cleared first so that the destructor does not end the same capture again.
        capturing_ = false;
        return GetCapturedStderr();
    }

    void startServer(const std::string& startPage) {
        auto config = std::make_shared<Config>();
        config->startPage = startPage;
        globals = std::make_shared<Globals>(config);
        port_ = freeLoopbackPort();
        std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH);
        // The real functions must be saved before the table is changed, or the recorders would
        // call themselves without end. The change comes before init, so the context starts out
        // with the recorders in the table.
        realCreatePopupWindow = plugin->apiFuncs_->createPopupWindow;
        realCloseWindow = plugin->apiFuncs_->closeWindow;
        plugin->apiFuncs_->createPopupWindow = recordingCreatePopupWindow;
        plugin->apiFuncs_->closeWindow = recordingCloseWindow;
        std::shared_ptr<OvraContext> context = OvraContext::init(plugin, {{"http-listen-addr", "127.0.0.1:" + std::to_string(port_)}});
        hostServer_ = std::make_shared<Server>(CtorTag(), completion_, context);
        hostServer_->start(hostServer_);
    }

    std::string clientOpensWindow() {
        // The request blocks until it is answered, so it gets a thread of its own while this one
        // stays in runUntil. The zero wait only polls the future.
        std::future<std::string> answer = std::async(std::launch::async, httpGet, port_, "/");
        EXPECT_TRUE(runUntil([&]() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }

    bool waitForTitle(uint64_t window, const std::string& title) {
        bool reached = runUntil([&]() { return hostServer_->onOvraContextWindowTitleQuery(window) == title; });
        EXPECT_TRUE(reached) << "window " << window << ": " << hostServer_->onOvraContextWindowTitleQuery(window);
        // Handed back so that a caller can stop the test with ASSERT_TRUE.
        return reached;
    }

    void click(uint64_t window, int x, int y) {
        hostServer_->onOvraContextMouseMove(window, x, y);
        hostServer_->onOvraContextMouseDown(window, x, y, 0);
        hostServer_->onOvraContextMouseUp(window, x, y, 0);
    }

    std::shared_ptr<Globals> previousGlobals_;
    bool capturing_ = false;
    int port_ = 0;
    std::shared_ptr<CompletionRecorder> completion_ = std::make_shared<CompletionRecorder>();
    std::shared_ptr<Server> hostServer_;
};

size_t positionOf(const std::string& log, const std::string& line) {
    // A missing line fails the test but still returns npos, the largest size_t, so the order
    // checks that use it run on and mean nothing.
    size_t pos = log.find(line);
    EXPECT_NE(pos, std::string::npos) << line;
    return pos;
}

TEST_F(ServerEngine, PopupsComeThroughThePluginAndTheShutdownWaitsForEveryBrowser) {
    // A page's title tells that it listens: the title element is parsed before the script runs.
    server_.setPage("/opener", "<html><head><title>loading</title></head><body style=\"margin:0\"><script>"
                               "addEventListener('mousedown', () => window.open('/popup', 'popup')); document.title = 'opener';"
                               "</script></body></html>");
    server_.setPage("/popup", "<html><head><title>loading</title></head><body style=\"margin:0\"><script>"
                              "addEventListener('mousedown', () => window.close()); document.title = 'popup';"
                              "</script></body></html>");
    startServer(server_.url("/opener"));
    captureLog();

    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/1/"));
    ASSERT_TRUE(waitForTitle(1, "opener"));
    click(1, 400, 300);
    ASSERT_TRUE(runUntil([]() { return recorded("popup 1 2 accepted"); }));
    ASSERT_TRUE(waitForTitle(2, "popup"));
    // A second client window, so that two windows, 1 and 3, are still open at the shutdown. The
    // popup took 2 from the same numbering.
    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/3/"));

    click(2, 400, 300);
    ASSERT_TRUE(runUntil([]() { return recorded("close 2"); }));

    hostServer_->shutdown();
    ASSERT_TRUE(runUntil([this]() { return completion_->complete; }));
    std::string log = capturedLog();
    EXPECT_EQ(hostServer_->state(), Server::ShutdownComplete);
    // Compares the complete list: window 2, closed by its own page, must not be closed again, and
    // the windows left go in the order 1, 3.
    EXPECT_EQ(pluginCalls, (std::vector<std::string>{"popup 1 2 accepted", "close 2", "close 1", "close 3"}));

    size_t shutdown = positionOf(log, " -- Shutting down server\n");
    // The cleanups may finish in any order, so only the latest of the three positions is held
    // against the plug-in's shutdown.
    size_t lastCleanup = std::max({positionOf(log, " -- Cleanup of CEF browser for window 1 complete\n"),
                                   positionOf(log, " -- Cleanup of CEF browser for window 2 complete\n"),
                                   positionOf(log, " -- Cleanup of CEF browser for window 3 complete\n")});
    size_t pluginShutdown = positionOf(log, " -- Shutting down plugin\n");
    EXPECT_LT(positionOf(log, " -- Closing window 2 because the CEF browser is closing\n"), shutdown);
    EXPECT_LT(shutdown, positionOf(log, " -- Closing window 1\n"));
    EXPECT_LT(positionOf(log, " -- Closing window 1\n"), positionOf(log, " -- Closing window 3\n"));
    EXPECT_LT(lastCleanup, pluginShutdown);
    EXPECT_LT(pluginShutdown, positionOf(log, " -- Server shutdown complete\n"));
}

}
}
