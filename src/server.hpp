/*
 * Keeps each window under its handle in at most one of two maps: openWindows_ while the plug-in
 * may address it, cleanupWindows_ from its closing until onWindowCleanupComplete. Requests from
 * the plug-in look the window up and forward to it; reports about an open window check its handle
 * and then go to ovraContext_. Shutdown moves state_ forward only, and its later steps are driven
 * by callbacks rather than by blocking. The clipboard answer and the final shutdown report go out
 * as posted tasks.
 */
#pragma once

// The owner of every browser window and of the plug-in context. It gives out
// window handles under the window limit, hands the plug-in's requests to the
// windows and the windows' reports to the plug-in, runs the server's side of
// the popup handshake, and shuts the windows and then the plug-in context
// down in order. UI thread only.
//
// The program's server is BasicServer with Window and WindowEventHandler;
// the tests use it with windows of their own.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "clipboard.hpp"
#include "common.hpp"
#include "config.hpp"
#include "download_manager.hpp"
#include "globals.hpp"
#include "image_slice.hpp"
#include "ovra_context.hpp"
#include "timeout.hpp"
#include "widget.hpp"
#include "window.hpp"

// Told by the server, through a posted task, that its shutdown is complete.
class ServerEventHandler {
public:
    virtual void onServerShutdownComplete() = 0;

protected:
    ~ServerEventHandler() = default;
};

// Whether another window may be made while count windows are open or closing.
bool windowLimitAllows(size_t count);

// Whether a new window shows back, forward, reload and home: as configured,
// else unless the plug-in has navigation controls of its own.
bool showSoftNavigationButtonsFor(std::optional<bool> configured, std::optional<bool> pluginNavigationControlSupport);

// Must be owned by a shared_ptr, since self_() hands shared pointers to new windows and to the
// clipboard responder.
template <typename WindowT, typename WindowEventHandlerT>
class BasicServer :
    public OvraContextEventHandler,
    public WindowEventHandlerT,
    public std::enable_shared_from_this<BasicServer<WindowT, WindowEventHandlerT>>
{
public:
    using PopupAccept = typename WindowEventHandlerT::PopupAccept;
    using QualitySelector = typename WindowEventHandlerT::QualitySelector;

    // The states are passed in this order, each entered once; requests for new windows are granted
    // only in Running.
    enum State : int {
        Running = 0,
        // Every window was closed; waiting for their clean-up.
        WaitWindows = 1,
        // The plug-in context is shutting down.
        WaitOvraContext = 2,
        ShutdownComplete = 3,
    };

    // The context stays unstarted until start(), because a shared pointer to the server cannot be
    // handed out from the constructor.
    BasicServer(CtorTag, std::weak_ptr<ServerEventHandler> eventHandler, std::shared_ptr<OvraContext> ovraContext)
        : eventHandler_(std::move(eventHandler)),
          nextWindowHandle_(1),
          state_(Running),
          ovraContext_(std::move(ovraContext)),
          clipboardRequestPending_(false)
    {}
    BasicServer(const BasicServer&) = delete;
    BasicServer& operator=(const BasicServer&) = delete;

    // Starts the plug-in context with the server as its handler.
    void start(std::shared_ptr<BasicServer> self) { ovraContext_->start(std::move(self)); }

    // Closes every window, waits for their clean-up, then shuts the plug-in
    // context down; a repeated call does nothing.
    void shutdown() {
        if(state_ != Running) {
            return;
        }
        // Set before the windows are closed, so that a creation request arriving during the loop
        // is refused.
        state_ = WaitWindows;
        INFO_LOG("Shutting down server");
        std::map<uint64_t, std::shared_ptr<WindowT>> windows = std::move(openWindows_);
        // A moved-from map has unspecified contents, so it is emptied explicitly;
        // checkCleanupComplete requires it to be empty.
        openWindows_.clear();
        for(auto& p : windows) {
            // A window must not report its clean-up from inside close(): its handle enters
            // cleanupWindows_ only at the end of this pass, and onWindowCleanupComplete requires
            // it there.
            p.second->close();
            ovraContext_->closeWindow(p.first);
            REQUIRE(cleanupWindows_.insert(p).second);
        }
        // Without windows there is no clean-up report to wait for, so the shutdown has to move on
        // from here.
        checkCleanupComplete();
    }

    // Moves the shutdown on once no closed window waits for its clean-up.
    void checkCleanupComplete() {
        // Does nothing while the server is running. With three windows waiting, the third report
        // empties the map, and the state change keeps the context from being shut down twice.
        if(state_ != WaitWindows || !cleanupWindows_.empty()) {
            return;
        }
        REQUIRE(openWindows_.empty());
        state_ = WaitOvraContext;
        ovraContext_->shutdown();
    }

    State state() const { return state_; }

    // The plug-in's requests.

    uint64_t onOvraContextCreateWindowRequest(std::string& reason, std::optional<std::string> uri) override {
        REQUIRE(state_ != ShutdownComplete);
        // A return of 0 means refusal, with the cause in reason; real handles start at 1.
        if(state_ != Running) {
            reason = "Server is shutting down";
            return 0;
        }
        INFO_LOG("Got request for new window from ovra plugin");
        // Windows still cleaning up count too: with a limit of 5, three open and two closing
        // windows leave no room, as 5 < 5 is false.
        if(!windowLimitAllows(openWindows_.size() + cleanupWindows_.size())) {
            INFO_LOG("Denying window creation due to window limit");
            reason = "Maximum number of concurrent windows exceeded";
            return 0;
        }
        uint64_t handle = nextWindowHandle_++;
        // Fails if the counter ever wraps around to 0, the refusal value. A handle is used up even
        // if the creation fails below.
        REQUIRE(handle);
        bool showSoftNavigationButtons = showSoftNavigationButtonsFor(
            globals->config->showSoftNavigationButtons, ovraContext_->pluginNavigationControlSupport());
        std::shared_ptr<WindowT> window = WindowT::tryCreate(self_(), handle, std::move(uri), showSoftNavigationButtons);
        if(!window) {
            reason = "Creating CEF browser for window failed";
            return 0;
        }
        // The window becomes known here, so it must not send reports that need an open handle
        // while tryCreate is still running.
        REQUIRE(openWindows_.emplace(handle, window).second);
        return handle;
    }

    // The plug-in asked for this close itself, so ovraContext_ is not told, unlike in
    // onWindowClose.
    void onOvraContextCloseWindow(uint64_t handle) override {
        std::shared_ptr<WindowT> windowPtr = takeOpenWindow_(handle);
        windowPtr->close();
        REQUIRE(cleanupWindows_.emplace(handle, windowPtr).second);
    }

    void onOvraContextResizeWindow(uint64_t window, size_t width, size_t height) override {
        openWindow_(window).resize((int)width, (int)height);
    }

    void onOvraContextFetchWindowImage(uint64_t window, std::function<void(const uint8_t*, size_t, size_t, size_t)> putImage) override {
        ImageSlice image = openWindow_(window).fetchViewImage();
        // An empty image is replaced by a single pixel of value 255, so putImage gets at least one
        // row and column.
        if(image.width() < 1 || image.height() < 1) {
            image = ImageSlice::createImage(1, 1, 255);
        }
        putImage(image.data(), (size_t)image.width(), (size_t)image.height(), (size_t)image.pitch());
    }

    // These forwards rely on openWindow_: a handle that is closed or unknown fails its REQUIRE
    // rather than being ignored.
    void onOvraContextMouseDown(uint64_t window, int x, int y, int button) override { openWindow_(window).sendMouseDownEvent(x, y, button); }
    void onOvraContextMouseUp(uint64_t window, int x, int y, int button) override { openWindow_(window).sendMouseUpEvent(x, y, button); }
    void onOvraContextMouseMove(uint64_t window, int x, int y) override { openWindow_(window).sendMouseMoveEvent(x, y); }
    void onOvraContextMouseDoubleClick(uint64_t window, int x, int y, int button) override { openWindow_(window).sendMouseDoubleClickEvent(x, y, button); }
    void onOvraContextMouseWheel(uint64_t window, int x, int y, int dx, int dy) override { openWindow_(window).sendMouseWheelEvent(x, y, dx, dy); }
    void onOvraContextMouseLeave(uint64_t window, int x, int y) override { openWindow_(window).sendMouseLeaveEvent(x, y); }
    void onOvraContextKeyDown(uint64_t window, int key) override { openWindow_(window).sendKeyDownEvent(key); }
    void onOvraContextKeyUp(uint64_t window, int key) override { openWindow_(window).sendKeyUpEvent(key); }
    void onOvraContextLoseFocus(uint64_t window) override { openWindow_(window).sendLoseFocusEvent(); }
    void onOvraContextNavigate(uint64_t window, int direction) override { openWindow_(window).navigate(direction); }
    void onOvraContextNavigateToURI(uint64_t window, std::string uri) override { openWindow_(window).navigateToURI(std::move(uri)); }

    void onOvraContextCopyToClipboard(std::string text) override {
        REQUIRE(state_ != ShutdownComplete);
        copyTextToClipboard(text);
    }

    // Merges the requests made before the answer has gone out into one answer.
    void onOvraContextRequestClipboardContent() override {
        REQUIRE(state_ != ShutdownComplete);
        if(clipboardRequestPending_) {
            return;
        }
        clipboardRequestPending_ = true;
        auto responder = std::make_shared<ClipboardContentResponder>(self_());
        // respond gives up the responder's server pointer, so the destructor that runs next sends
        // no second, empty answer.
        responder->respond(pasteFromClipboard());
    }

    void onOvraContextUploadFile(uint64_t window, std::shared_ptr<CompletedUpload> file) override { openWindow_(window).uploadFile(std::move(file)); }
    void onOvraContextCancelFileUpload(uint64_t window) override { openWindow_(window).cancelFileUpload(); }
    std::string onOvraContextWindowTitleQuery(uint64_t window) override { return openWindow_(window).fetchTitle(); }
    void onOvraContextZoomIn(uint64_t window) override { openWindow_(window).zoomIn(); }
    void onOvraContextZoomOut(uint64_t window) override { openWindow_(window).zoomOut(); }
    void onOvraContextZoomReset(uint64_t window) override { openWindow_(window).zoomReset(); }

    void onOvraContextShutdownComplete() override {
        REQUIRE(state_ == WaitOvraContext);
        state_ = ShutdownComplete;
        INFO_LOG("Server shutdown complete");
        postTask([eventHandler = eventHandler_]() {
            if(std::shared_ptr<ServerEventHandler> handler = eventHandler.lock()) {
                handler->onServerShutdownComplete();
            }
        });
    }

    // The windows' reports.

    void onWindowClose(uint64_t handle) override {
        // The window closed on its own side. It is moved to the clean-up map first and only then
        // is the plug-in told, so the handle already counts as closed if the plug-in calls back.
        std::shared_ptr<WindowT> window = takeOpenWindow_(handle);
        REQUIRE(cleanupWindows_.emplace(handle, window).second);
        ovraContext_->closeWindow(handle);
    }

    void onWindowCleanupComplete(uint64_t handle) override {
        REQUIRE(state_ != ShutdownComplete);
        // Drops the server's reference and frees the window's place under the limit; a second
        // report for the same handle fails here.
        REQUIRE(cleanupWindows_.erase(handle));
        checkCleanupComplete();
    }

    void onWindowViewImageChanged(uint64_t handle) override {
        requireOpen_(handle);
        ovraContext_->notifyWindowViewChanged(handle);
    }

    void onWindowTitleChanged(uint64_t handle) override {
        requireOpen_(handle);
        ovraContext_->notifyWindowTitleChanged(handle);
    }

    void onWindowCursorChanged(uint64_t handle, int cursor) override {
        requireOpen_(handle);
        ovraContext_->setWindowCursor(handle, (CursorType)cursor);
    }

    std::optional<QualitySelector> onWindowQualitySelectorQuery(uint64_t handle) override {
        requireOpen_(handle);
        auto selector = ovraContext_->windowQualitySelectorQuery(handle);
        if(!selector) {
            return std::nullopt;
        }
        return QualitySelector(std::move(selector->first), (int)selector->second);
    }

    void onWindowQualityChanged(uint64_t handle, int quality) override {
        requireOpen_(handle);
        ovraContext_->windowQualityChanged(handle, quality);
    }

    bool onWindowNeedsClipboardButtonQuery(uint64_t handle) override {
        requireOpen_(handle);
        return ovraContext_->windowNeedsClipboardButtonQuery(handle);
    }

    void onWindowClipboardButtonPressed(uint64_t handle) override {
        requireOpen_(handle);
        ovraContext_->windowClipboardButtonPressed(handle);
    }

    void onWindowDownloadCompleted(uint64_t handle, std::shared_ptr<CompletedDownload> file) override {
        requireOpen_(handle);
        ovraContext_->putFileDownload(handle, std::move(file));
    }

    bool onWindowFileUploadRequested(uint64_t handle) override {
        requireOpen_(handle);
        return ovraContext_->startFileUpload(handle);
    }

    void onWindowCreatePopupRequest(uint64_t handle, PopupAccept accept) override {
        requireOpen_(handle);
        // On each early return accept is not called, so no window is registered for the request.
        if(state_ != Running) {
            INFO_LOG("Denying popup window request because the server is shutting down");
            return;
        }
        if(!windowLimitAllows(openWindows_.size() + cleanupWindows_.size())) {
            INFO_LOG("Denying popup window request due to window limit");
            return;
        }
        uint64_t newHandle = nextWindowHandle_++;
        REQUIRE(newHandle);
        INFO_LOG("Sending request for the creation of popup window ", newHandle, " (opened by existing window ", handle, ") to the ovra plugin");
        std::string reason;
        // The plug-in learns the new handle before the window exists, so a failed accept has to be
        // undone with closeWindow. A handle it denies is not given out again.
        if(!ovraContext_->createPopupWindow(handle, newHandle, reason)) {
            INFO_LOG("Popup window ", newHandle, " creation denied by the ovra plugin for reason: ", reason);
            return;
        }
        INFO_LOG("Popup window creation ", newHandle, " accepted by the ovra plugin");
        if(std::shared_ptr<WindowT> newWindow = accept(newHandle)) {
            // Registered only after accept returns; until then the popup's handle is not open and
            // its reports would fail requireOpen_.
            REQUIRE(openWindows_.emplace(newHandle, newWindow).second);
        } else {
            WARNING_LOG("Creating popup window ", newHandle, " failed, closing it in ovra plugin");
            ovraContext_->closeWindow(newHandle);
        }
    }

private:
    // Answers the plug-in's clipboard request once: with the text given to
    // respond, or with an empty text when it is dropped unasked.
    class ClipboardContentResponder {
    public:
        explicit ClipboardContentResponder(std::shared_ptr<BasicServer> server) : server_(std::move(server)) {}
        // Covers the path where respond was not reached, so that a pending request still gets an
        // answer and the pending flag does not block later ones.
        ~ClipboardContentResponder() { respond(std::string()); }
        ClipboardContentResponder(const ClipboardContentResponder&) = delete;
        ClipboardContentResponder& operator=(const ClipboardContentResponder&) = delete;

        void respond(std::string text) {
            if(!server_) {
                return;
            }
            // The task keeps the server alive until it runs. Posting also keeps the plug-in from
            // being answered inside its own request call.
            postTask([server = std::move(server_), text = std::move(text)]() { server->answerClipboardContent_(text); });
            server_.reset();
        }

    private:
        std::shared_ptr<BasicServer> server_;
    };

    void answerClipboardContent_(const std::string& text) {
        if(state_ != Running) {
            return;
        }
        // Cleared before the text goes out, so a request made during putClipboardContent starts a
        // new answer.
        clipboardRequestPending_ = false;
        ovraContext_->putClipboardContent(text);
    }

    std::shared_ptr<BasicServer> self_() { return this->shared_from_this(); }

    // An open window, for a request of the plug-in.
    WindowT& openWindow_(uint64_t window) {
        REQUIRE(state_ != ShutdownComplete);
        auto it = openWindows_.find(window);
        REQUIRE(it != openWindows_.end());
        // The reference is good only while something holds the window; callers use it at once and
        // do not keep it.
        return *it->second;
    }

    // Removes the window from the open map and passes on its ownership; the callers put it into
    // cleanupWindows_, which keeps it alive until its clean-up report.
    std::shared_ptr<WindowT> takeOpenWindow_(uint64_t window) {
        REQUIRE(state_ != ShutdownComplete);
        auto it = openWindows_.find(window);
        REQUIRE(it != openWindows_.end());
        std::shared_ptr<WindowT> windowPtr = std::move(it->second);
        openWindows_.erase(it);
        return windowPtr;
    }

    // Also rejects reports from a window that has been closed but is still cleaning up.
    void requireOpen_(uint64_t handle) const {
        REQUIRE(state_ != ShutdownComplete);
        REQUIRE(openWindows_.count(handle));
    }

    std::weak_ptr<ServerEventHandler> eventHandler_;
    // Shared by plug-in requests and popups, and only counts up, so no two windows get the same
    // handle.
    uint64_t nextWindowHandle_;
    State state_;
    std::shared_ptr<OvraContext> ovraContext_;
    std::map<uint64_t, std::shared_ptr<WindowT>> openWindows_;
    std::map<uint64_t, std::shared_ptr<WindowT>> cleanupWindows_;
    bool clipboardRequestPending_;
};

// Lets files that include this header rely on the one instantiation in server.cpp.
extern template class BasicServer<Window, WindowEventHandler>;
using Server = BasicServer<Window, WindowEventHandler>;
