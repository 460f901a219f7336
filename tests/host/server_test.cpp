/*
 * Tests the server between two sides: windows that are fakes and only record their calls, and a
 * real plug-in that talks HTTP with its clients. Windows are opened by a client's request, after
 * which the tests either report events as a window would or call the context's callbacks as the
 * plug-in would. Shutdown goes through fixed states: it waits for the clean-up of the windows,
 * then for the plug-in context, and then gives the completion notice. The records are globals, so
 * SetUp clears them before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "cef_task.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "loopback_http_test_support.hpp"
#include "ovra_context_test_support.hpp"
#include "server.hpp"
#include "temp_dir.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::MatchesRegex;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// What the fake windows were asked, one line a call, such as "2 close".
std::vector<std::string> windowCalls;
// Works once: the next tryCreate returns null and resets it, so the creation after that succeeds
// again.
bool refuseNextWindow = false;
// The image of every fake window.
ImageSlice windowImage = ImageSlice::createImage(3, 2, 7);

template <typename... T>
void recordCall(uint64_t handle, const char* name, const T&... args) {
    // The pieces are joined by single spaces, so handle 1 with "mouseDown" and 10, -20, 2 gives "1
    // mouseDown 10 -20 2".
    std::string line = toString(handle) + " " + name;
    ((line += " " + toString(args)), ...);
    windowCalls.push_back(line);
}

// Declared early because the popup function type below returns a pointer to it.
class FakeWindow;

// The windows' report interface, for the fake windows.
class FakeWindowEventHandler {
public:
    using QualitySelector = std::pair<std::vector<std::string>, int>;
    using PopupAccept = std::function<std::shared_ptr<FakeWindow>(uint64_t newHandle)>;

    virtual void onWindowClose(uint64_t window) = 0;
    virtual void onWindowCleanupComplete(uint64_t window) = 0;
    virtual void onWindowViewImageChanged(uint64_t window) = 0;
    virtual void onWindowTitleChanged(uint64_t window) = 0;
    virtual void onWindowCursorChanged(uint64_t window, int cursor) = 0;
    // The labels and the index of the chosen one, or nothing. The index is an int here but a
    // size_t in the plug-in context.
    virtual std::optional<QualitySelector> onWindowQualitySelectorQuery(uint64_t window) = 0;
    virtual void onWindowQualityChanged(uint64_t window, int quality) = 0;
    virtual bool onWindowNeedsClipboardButtonQuery(uint64_t window) = 0;
    virtual void onWindowClipboardButtonPressed(uint64_t window) = 0;
    virtual void onWindowDownloadCompleted(uint64_t window, std::shared_ptr<CompletedDownload> file) = 0;
    virtual bool onWindowFileUploadRequested(uint64_t window) = 0;
    // The server calls accept with the handle it has picked for the popup, and gets the new
    // window, or null if it could not be made.
    virtual void onWindowCreatePopupRequest(uint64_t window, PopupAccept accept) = 0;

protected:
    // Protected and not virtual, so an object cannot be deleted through a plain pointer to this
    // interface.
    ~FakeWindowEventHandler() = default;
};

// A window without a browser that records every call.
class FakeWindow {
public:
    explicit FakeWindow(uint64_t handle) : handle_(handle) {}

    // Takes the place of real window creation. The call is recorded before the refusal is looked
    // at, so a refused window leaves its "create" line too. A missing address is recorded as
    // "(none)".
    static std::shared_ptr<FakeWindow> tryCreate(std::shared_ptr<FakeWindowEventHandler> eventHandler, uint64_t handle,
                                                 std::optional<std::string> uri, bool showSoftNavigationButtons) {
        EXPECT_TRUE(eventHandler);
        recordCall(handle, "create", uri.value_or("(none)"), showSoftNavigationButtons);
        if(refuseNextWindow) {
            refuseNextWindow = false;
            return nullptr;
        }
        return std::make_shared<FakeWindow>(handle);
    }

    void close() { recordCall(handle_, "close"); }
    ImageSlice fetchViewImage() {
        recordCall(handle_, "fetchViewImage");
        // Reads the global at the time of the call, so a test can change the picture of a window
        // that is already open.
        return windowImage;
    }
    std::string fetchTitle() {
        recordCall(handle_, "fetchTitle");
        // The handle in the title shows that the right window was asked.
        return "Title of " + toString(handle_);
    }
    void resize(int width, int height) { recordCall(handle_, "resize", width, height); }
    void sendMouseDownEvent(int x, int y, int button) { recordCall(handle_, "mouseDown", x, y, button); }
    void sendMouseUpEvent(int x, int y, int button) { recordCall(handle_, "mouseUp", x, y, button); }
    void sendMouseMoveEvent(int x, int y) { recordCall(handle_, "mouseMove", x, y); }
    void sendMouseDoubleClickEvent(int x, int y, int button) { recordCall(handle_, "mouseDoubleClick", x, y, button); }
    void sendMouseWheelEvent(int x, int y, int dx, int dy) { recordCall(handle_, "mouseWheel", x, y, dx, dy); }
    void sendMouseLeaveEvent(int x, int y) { recordCall(handle_, "mouseLeave", x, y); }
    void sendKeyDownEvent(int key) { recordCall(handle_, "keyDown", key); }
    void sendKeyUpEvent(int key) { recordCall(handle_, "keyUp", key); }
    void sendLoseFocusEvent() { recordCall(handle_, "loseFocus"); }
    void navigate(int direction) { recordCall(handle_, "navigate", direction); }
    void navigateToURI(std::string uri) { recordCall(handle_, "navigateToURI", uri); }
    void zoomIn() { recordCall(handle_, "zoomIn"); }
    void zoomOut() { recordCall(handle_, "zoomOut"); }
    void zoomReset() { recordCall(handle_, "zoomReset"); }
    // The upload is not kept, so this window's reference to it ends with the call.
    void uploadFile(std::shared_ptr<CompletedUpload>) { recordCall(handle_, "uploadFile"); }
    void cancelFileUpload() { recordCall(handle_, "cancelFileUpload"); }

private:
    uint64_t handle_;
};

using TestServer = BasicServer<FakeWindow, FakeWindowEventHandler>;

class CompletionRecorder : public ServerEventHandler {
public:
    void onServerShutdownComplete() override { ++calls; }

    // Counted and not just flagged, since the waits look for exactly one notice.
    int calls = 0;
};

std::vector<std::string> putClipboardTexts;
// The plug-in's own function, saved by startServer before the recording one takes its place in the
// table.
OvraPluginAPI_putClipboardContent_Func realPutClipboardContent;

// Stands in the plug-in's function table, which holds plain function pointers, so what it needs
// must be global. It notes the text and then calls the real function, which keeps the plug-in
// working as usual.
void recordingPutClipboardContent(OvraPluginAPI_Context* ctx, const char* text) {
    putClipboardTexts.push_back(text);
    realPutClipboardContent(ctx, text);
}

}

// The server with fake windows and the real plug-in context of the real
// plug-in, whose HTTP clients open the windows.
class ServerTest : public UIThreadTest {
protected:
    void SetUp() override {
        // Several tests can run in one process, and these globals would otherwise carry over from
        // one to the next.
        windowCalls.clear();
        putClipboardTexts.clear();
        refuseNextWindow = false;
        windowImage = ImageSlice::createImage(3, 2, 7);
    }

    void TearDown() override {
        // Finishes a shutdown that the test has not started or not completed. If it is complete
        // there is nothing to wait for, and completion_ may already be null, which shutdownAndWait
        // could not handle.
        if(server_ && server_->state() != TestServer::ShutdownComplete) {
            shutdownAndWait();
        }
        server_.reset();
        globals.reset();
    }

    // Builds the parts in the order they depend on each other: the configuration with the window
    // limit, a free port, the plug-in, its context and then the server. Tests call it themselves
    // and not through SetUp, so that they can choose the limit.
    void startServer(int windowLimit = 32) {
        auto config = std::make_shared<Config>();
        config->windowLimit = windowLimit;
        globals = std::make_shared<Globals>(config);
        port_ = freeLoopbackPort();
        std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH);
        realPutClipboardContent = plugin->apiFuncs_->putClipboardContent;
        // Replaced before the context is initialised, so no clipboard answer can go past the
        // recording.
        plugin->apiFuncs_->putClipboardContent = recordingPutClipboardContent;
        context_ = OvraContext::init(plugin, {{"http-listen-addr", "127.0.0.1:" + toString(port_)}});
        server_ = std::make_shared<TestServer>(CtorTag(), completion_, context_);
        // The server gets a shared pointer to itself only here, after its construction.
        server_->start(server_);
    }

    // A client of the plug-in asks for a new window; the plug-in's answer.
    std::string clientOpensWindow() {
        // The request runs on a thread of its own because it blocks until the server has answered,
        // and the server answers on this thread. Waiting here without running the message loop
        // would never end.
        std::future<std::string> answer = std::async(std::launch::async, httpGet, port_, "/");
        runMessageLoopUntil([&]() { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return answer.get();
    }

    // Shuts the server down, completes the clean-up of every closed window
    // and waits for the completion notice.
    void shutdownAndWait() {
        server_->shutdown();
        // Goes through a copy, because a clean-up notice may lead to further recorded calls, and
        // growing the list would invalidate the loop over it.
        for(const std::string& call : std::vector<std::string>(windowCalls)) {
            if(call.ends_with(" close")) {
                // stoull stops at the first character that is not a digit, so "2 close" gives the
                // handle 2.
                server_->onWindowCleanupComplete(std::stoull(call));
            }
        }
        runMessageLoopUntil([this]() { return completion_->calls == 1; });
    }

    // The accept function that a window hands over with its popup request.
    FakeWindowEventHandler::PopupAccept acceptRecording(std::vector<uint64_t>& accepted, bool makeWindow = true) {
        // The list is captured by reference and must outlive the function. With makeWindow false
        // the handle is still noted, but the caller gets null, as from a window that failed.
        return [&accepted, makeWindow](uint64_t newHandle) {
            accepted.push_back(newHandle);
            return makeWindow ? std::make_shared<FakeWindow>(newHandle) : nullptr;
        };
    }

    int port_ = 0;
    // The fixture holds the recorder; a test can reset this pointer to play an application that is
    // gone.
    std::shared_ptr<CompletionRecorder> completion_ = std::make_shared<CompletionRecorder>();
    std::shared_ptr<OvraContext> context_;
    std::shared_ptr<TestServer> server_;
};

TEST_F(ServerTest, Handles_OneCounterFromOneForWindowsAndPopups) {
    startServer();
    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/1/"));

    std::vector<uint64_t> accepted;
    CaptureStderr();
    // The request comes from window 1, and accept runs inside this call, so the list can be
    // checked right after it.
    server_->onWindowCreatePopupRequest(1, acceptRecording(accepted));
    std::string log = GetCapturedStderr();
    EXPECT_THAT(accepted, ElementsAre(2u));
    EXPECT_THAT(log, HasSubstr(" -- Sending request for the creation of popup window 2 (opened by existing window 1) to the ovra plugin\n"));
    EXPECT_THAT(log, HasSubstr(" -- Popup window creation 2 accepted by the ovra plugin\n"));

    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/3/"));
    std::vector<std::string> creations;
    // The popup's window comes from the accept function and not from tryCreate, so only windows 1
    // and 3 have a "create" line. The 0 at its end is the false flag for the navigation buttons.
    std::copy_if(windowCalls.begin(), windowCalls.end(), std::back_inserter(creations), [](const std::string& call) {
        return call.find(" create ") != std::string::npos;
    });
    EXPECT_THAT(creations, ElementsAre("1 create (none) 0", "3 create (none) 0"));
    // The popup must be known to the server like any other window, so it can report under its
    // handle.
    server_->onWindowViewImageChanged(2);
}

TEST_F(ServerTest, FailedWindow_IsRefusedWithItsReasonAndUsesUpItsHandle) {
    startServer();
    refuseNextWindow = true;
    EXPECT_THAT(clientOpensWindow(), HasSubstr("ERROR: Could not create window, reason: Creating CEF browser for window failed\n"));
    // The failed attempt had handle 1, which is not given out again.
    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/2/"));
}

TEST_F(ServerTest, WindowLimit_RefusesWindowsAndPopupsWithoutTakingAHandle) {
    startServer(1);
    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/1/"));

    CaptureStderr();
    EXPECT_THAT(clientOpensWindow(), HasSubstr("reason: Maximum number of concurrent windows exceeded\n"));
    std::vector<uint64_t> accepted;
    server_->onWindowCreatePopupRequest(1, acceptRecording(accepted));
    // The limit is checked before the accept function is called, so a refused popup never gets a
    // handle.
    EXPECT_THAT(accepted, IsEmpty());
    std::string log = GetCapturedStderr();
    EXPECT_THAT(log, MatchesRegex("(.|\n)*-- Got request for new window from ovra plugin\n"
                                  "INFO @ [^ ]+ -- Denying window creation due to window limit\n(.|\n)*"));
    EXPECT_THAT(log, HasSubstr(" -- Denying popup window request due to window limit\n"));

    // A closed window still counts towards the limit until its clean-up is complete. After that
    // the next handle is 2, because the refused requests took none.
    server_->onWindowClose(1);
    EXPECT_THAT(clientOpensWindow(), HasSubstr("reason: Maximum number of concurrent windows exceeded\n"));
    server_->onWindowCleanupComplete(1);
    EXPECT_THAT(clientOpensWindow(), HasSubstr("\"/2/"));
}

TEST_F(ServerTest, Shutdown_ClosesInHandleOrderAndWaitsForEveryCleanupBeforeThePlugin) {
    startServer();
    for(int i = 0; i < 3; ++i) {
        clientOpensWindow();
    }
    // Window 2 is already closing when the shutdown starts, so it must not be asked to close
    // again, but its clean-up is still waited for.
    server_->onWindowClose(2);
    windowCalls.clear();

    CaptureStderr();
    server_->shutdown();
    std::string log = GetCapturedStderr();
    EXPECT_THAT(windowCalls, ElementsAre("1 close", "3 close"));
    EXPECT_THAT(log, MatchesRegex("INFO @ [^ ]+ -- Shutting down server\n"
                                  ".* -- Closing window 1 as requested by program\n"
                                  ".* -- Closing window 3 as requested by program\n"));
    EXPECT_EQ(server_->state(), TestServer::WaitWindows);

    CaptureStderr();
    // The clean-ups may arrive in another order than the closing. Two of three leave the state as
    // it is and write nothing to the log.
    server_->onWindowCleanupComplete(3);
    server_->onWindowCleanupComplete(1);
    EXPECT_EQ(server_->state(), TestServer::WaitWindows);
    EXPECT_EQ(GetCapturedStderr(), "");
    server_->onWindowCleanupComplete(2);
    // Only the last missing clean-up, that of the window closed before the shutdown, lets the
    // server go on to the plug-in.
    EXPECT_EQ(server_->state(), TestServer::WaitOvraContext);

    runMessageLoopUntil([this]() { return completion_->calls == 1; });
    EXPECT_EQ(server_->state(), TestServer::ShutdownComplete);
}

TEST_F(ServerTest, ShutdownWithoutWindows_ShutsThePluginDownAtOnceAndOnlyOnce) {
    startServer();
    CaptureStderr();
    server_->shutdown();
    // With no window to wait for, the first call goes straight past WaitWindows.
    EXPECT_EQ(server_->state(), TestServer::WaitOvraContext);
    server_->shutdown();
    std::string log = GetCapturedStderr();
    EXPECT_THAT(log, MatchesRegex("INFO @ [^ ]+ -- Shutting down server\n.* -- Shutting down plugin\n(.|\n)*"));
    // The first and the last occurrence are at the same place, so the second call logged nothing
    // of the kind.
    EXPECT_EQ(log.find("Shutting down server"), log.rfind("Shutting down server"));

    CaptureStderr();
    runMessageLoopUntil([this]() { return completion_->calls == 1; });
    EXPECT_THAT(GetCapturedStderr(), HasSubstr(" -- Server shutdown complete\n"));
}

TEST_F(ServerTest, CompletionAfterTheApplicationIsGone_DoesNothing) {
    startServer();
    std::weak_ptr<CompletionRecorder> weakCompletion = completion_;
    // Drops the only reference the test holds. The check at the end shows that the server did not
    // keep the recorder alive.
    completion_.reset();
    server_->shutdown();
    // There is no recorder to ask any more, so the wait looks at the server's state.
    runMessageLoopUntil([this]() { return server_->state() == TestServer::ShutdownComplete; });
    // Runs the loop once more so that a notice posted along with the state change is carried out
    // within the test, where a failure would be seen.
    postTask([]() { CefQuitMessageLoop(); });
    runMessageLoop();
    EXPECT_TRUE(weakCompletion.expired());
}

TEST_F(ServerTest, ShuttingDown_RefusesNewWindowsWithoutALogLine) {
    startServer();
    clientOpensWindow();
    server_->shutdown();
    std::string reason = "Unknown reason";
    CaptureStderr();
    // Handle 0 stands for a refusal, which is why counting starts at 1. The reason is handed back
    // through the first argument and replaces the text set above.
    EXPECT_EQ(server_->onOvraContextCreateWindowRequest(reason, std::nullopt), 0u);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(reason, "Server is shutting down");
}

TEST_F(ServerTest, PopupWhoseWindowFails_IsClosedInThePlugin) {
    startServer();
    clientOpensWindow();
    std::vector<uint64_t> accepted;
    CaptureStderr();
    // The plug-in has already accepted popup 2 when accept returns null, so the server has to take
    // the window back there.
    server_->onWindowCreatePopupRequest(1, acceptRecording(accepted, false));
    std::string log = GetCapturedStderr();
    EXPECT_THAT(accepted, ElementsAre(2u));
    EXPECT_THAT(log, MatchesRegex("(.|\n)*WARNING @ [^ ]+ -- Creating popup window 2 failed, closing it in ovra plugin\n"
                                  ".* -- Closing window 2 as requested by program\n"));
}

TEST_F(ServerTest, PluginRequests_ReachTheWindowUnchanged) {
    startServer();
    clientOpensWindow();
    windowCalls.clear();
    {
        // The callbacks are called as the plug-in would call them, inside the scope of the
        // simulated pump, and the record is checked after that scope has ended.
        SimulatedPump pump(context_.get());
        OvraContext::resizeWindowCallback(context_.get(), 1, 640, 480);
        // Different numbers in each call reveal swapped arguments, and the negative ones, here and
        // in the key and navigation calls below, a lost sign.
        OvraContext::mouseDownCallback(context_.get(), 1, 10, -20, 2);
        OvraContext::mouseUpCallback(context_.get(), 1, 11, 21, 0);
        OvraContext::mouseMoveCallback(context_.get(), 1, 12, 22);
        OvraContext::mouseDoubleClickCallback(context_.get(), 1, 13, 23, 1);
        OvraContext::mouseWheelCallback(context_.get(), 1, 14, 24, -3, 5);
        OvraContext::mouseLeaveCallback(context_.get(), 1, 15, 25);
        OvraContext::keyDownCallback(context_.get(), 1, 65);
        OvraContext::keyUpCallback(context_.get(), 1, -13);
        OvraContext::loseFocusCallback(context_.get(), 1);
        OvraContext::navigateCallback(context_.get(), 1, -1);
        OvraContext::navigateWindowToURICallback(context_.get(), 1, "http://a.example/");
        // One callback carries the three zoom commands, which must reach three different methods
        // of the window.
        OvraContext::zoomInputCallback(context_.get(), 1, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_IN);
        OvraContext::zoomInputCallback(context_.get(), 1, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_OUT);
        OvraContext::zoomInputCallback(context_.get(), 1, OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_RESET);
    }
    EXPECT_THAT(windowCalls, ElementsAre(
        "1 resize 640 480", "1 mouseDown 10 -20 2", "1 mouseUp 11 21 0", "1 mouseMove 12 22", "1 mouseDoubleClick 13 23 1",
        "1 mouseWheel 14 24 -3 5", "1 mouseLeave 15 25", "1 keyDown 65", "1 keyUp -13", "1 loseFocus", "1 navigate -1",
        "1 navigateToURI http://a.example/", "1 zoomIn", "1 zoomOut", "1 zoomReset"));
}

TEST_F(ServerTest, TitleQuery_AnswersWithTheWindowsTitle) {
    startServer();
    clientOpensWindow();
    SimulatedPump pump(context_.get());
    char* title = OvraContext::createWindowTitleCallback(context_.get(), 1);
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(title, "Title of 1");
    // The callback returns memory that the caller has to release with free.
    std::free(title);
}

TEST_F(ServerTest, FetchedImage_IsHandedOverAndAnEmptyOneAsOneWhitePixel) {
    startServer();
    clientOpensWindow();
    // Has no captures, so it can be passed as a plain C function pointer; the result goes out
    // through the data pointer instead. The pixels are described while the call lasts and not
    // kept.
    auto putImage = [](void* data, const uint8_t* image, size_t width, size_t height, size_t pitch) {
        *static_cast<std::string*>(data) =
            toString(width) + "x" + toString(height) + " pitch " + toString(pitch) + " first " + toString((int)image[0]);
    };
    // The pitch is the distance between rows in memory: a 3 x 2 cut from a 9 x 9 image keeps the
    // pitch 9. An image without width or without height, as 0 x 5 or the 2 x 0 cut, becomes one
    // pixel of 255.
    const std::vector<std::pair<ImageSlice, std::string>> cases = {
        {ImageSlice::createImage(3, 2, 7), "3x2 pitch 3 first 7"},
        {ImageSlice::createImage(9, 9, 7).subRect(2, 5, 1, 3), "3x2 pitch 9 first 7"},
        {ImageSlice::createImage(0, 5, 7), "1x1 pitch 1 first 255"},
        {ImageSlice::createImage(4, 4, 7).subRect(1, 3, 2, 2), "1x1 pitch 1 first 255"},
    };
    for(const auto& [image, expected] : cases) {
        windowImage = image;
        std::string handedOver;
        SimulatedPump pump(context_.get());
        OvraContext::fetchWindowImageCallback(context_.get(), 1, putImage, &handedOver);
        EXPECT_EQ(handedOver, expected);
    }
}

TEST_F(ServerTest, ClipboardRequestsBeforeTheAnswer_GetOneAnswerWithTheClipboardText) {
    startServer();
    {
        SimulatedPump pump(context_.get());
        OvraContext::copyToClipboardCallback(context_.get(), "first text");
        // Three requests come in before the loop has run, so no answer can have been given yet.
        // Each returns 1, but together they get a single answer.
        for(int i = 0; i < 3; ++i) {
            EXPECT_EQ(OvraContext::requestClipboardContentCallback(context_.get()), 1);
        }
    }
    runMessageLoopUntil([]() { return !putClipboardTexts.empty(); });
    {
        SimulatedPump pump(context_.get());
        // Once the answer is out, a new request must lead to a new one, with the text of that
        // time.
        OvraContext::copyToClipboardCallback(context_.get(), "second text");
        OvraContext::requestClipboardContentCallback(context_.get());
    }
    runMessageLoopUntil([]() { return putClipboardTexts.size() == 2; });
    // An answer too many to the first three requests would appear as a further "first text".
    EXPECT_THAT(putClipboardTexts, ElementsAre("first text", "second text"));
}

TEST_F(ServerTest, ClipboardRequestDuringShutdown_GetsNoAnswer) {
    startServer();
    {
        SimulatedPump pump(context_.get());
        OvraContext::requestClipboardContentCallback(context_.get());
    }
    // The request is still open when the shutdown starts. The loop runs on until completion, so a
    // late answer would have had its chance to be recorded.
    server_->shutdown();
    runMessageLoopUntil([this]() { return completion_->calls == 1; });
    EXPECT_THAT(putClipboardTexts, IsEmpty());
}

TEST_F(ServerTest, WindowQueries_AreAnsweredByThePlugin) {
    startServer();
    clientOpensWindow();
    std::optional<TestServer::QualitySelector> selector = server_->onWindowQualitySelectorQuery(1);
    // The context is asked directly for comparison, so the test does not depend on the labels this
    // plug-in offers.
    std::optional<std::pair<std::vector<std::string>, size_t>> pluginSelector = context_->windowQualitySelectorQuery(1);
    ASSERT_TRUE(selector && pluginSelector);
    EXPECT_EQ(selector->first, pluginSelector->first);
    EXPECT_EQ((size_t)selector->second, pluginSelector->second);
    EXPECT_EQ(server_->onWindowNeedsClipboardButtonQuery(1), context_->windowNeedsClipboardButtonQuery(1));

    // These reports have no result to compare; the test is that the server and the plug-in take
    // them for an open window.
    server_->onWindowQualityChanged(1, 0);
    server_->onWindowCursorChanged(1, TextCursor);
    server_->onWindowClipboardButtonPressed(1);
    server_->onWindowTitleChanged(1);
}

TEST_F(ServerTest, CompletedDownload_IsHeldByThePluginForItsClient) {
    startServer();
    clientOpensWindow();
    auto tempDir = std::make_shared<TempDir>();
    std::filesystem::path path = tempDir->path() / "file_1.bin";
    std::ofstream(path) << "data";
    auto file = std::make_shared<CompletedDownload>(tempDir, path, "report.txt");
    std::weak_ptr<CompletedDownload> weakFile = file;
    // The test gives up its own reference here, so the weak pointer can stay valid only if
    // somebody behind the server holds the file.
    server_->onWindowDownloadCompleted(1, std::move(file));
    EXPECT_FALSE(weakFile.expired());
}

TEST_F(ServerTest, UploadAcceptedByThePlugin_EndsInTheWindowWithAFileOrACancel) {
    startServer();
    clientOpensWindow();
    clientOpensWindow();
    auto tempDir = std::make_shared<TempDir>();
    std::filesystem::path path = tempDir->path() / "upload";
    std::ofstream(path) << "data";
    windowCalls.clear();

    // The plug-in must accept a request for each of the two windows before an upload or a cancel
    // can answer it.
    ASSERT_TRUE(server_->onWindowFileUploadRequested(1));
    ASSERT_TRUE(server_->onWindowFileUploadRequested(2));
    {
        SimulatedPump pump(context_.get());
        OvraContext::uploadFileCallback(context_.get(), 1, "a.txt", path.c_str(), [](void*) {}, nullptr);
        OvraContext::cancelFileUploadCallback(context_.get(), 2);
    }
    EXPECT_THAT(windowCalls, ElementsAre("1 uploadFile", "2 cancelFileUpload"));
    // The function passed along with the upload does nothing and leaves the file in place, so the
    // test removes it.
    std::filesystem::remove(path);
}
