/*
 * Owns the windows by handle and stands between them, the client's requests and the program. A
 * request for a new window asks the program for a handle, creates and registers the window and
 * lets it send the first answer; later requests go to the window named in their path. Window
 * events come back through the onWindow methods and are forwarded to the program's handler. The
 * upload gate is told of each window added or removed and of whether it takes an upload, so it
 * must change together with the map. close() has to run before destruction.
 */
#include "window_manager.hpp"

#include "http.hpp"
#include "window_answers.hpp"
#include "window_routes.hpp"

#include <utility>

namespace ambertallow {

namespace {

// Clients on 16-bit Windows cannot show PNG images.
bool userAgentAllowsPNG(std::string userAgent) {
    // Lowers ASCII letters first, so that "Win16" in the header matches "win16" in the list.
    for(char& c : userAgent) {
        if(c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    for(const char* name : {"windows 3.1", "win16", "windows 16-bit"}) {
        if(userAgent.find(name) != std::string::npos) {
            return false;
        }
    }
    return true;
}

}

// The manager has to live in a shared_ptr, because createWindow_ passes shared_from_this() to the
// windows as their event handler.
std::shared_ptr<WindowManager> WindowManager::create(
    std::shared_ptr<WindowManagerEventHandler> eventHandler,
    std::shared_ptr<SecretGenerator> secretGenerator,
    std::string programName,
    int defaultQuality,
    bool navigationForwarding,
    std::shared_ptr<UploadGate> uploadGate,
    WindowTimings windowTimings
) {
    return std::make_shared<WindowManager>(
        ConstructionKey(),
        std::move(eventHandler),
        std::move(secretGenerator),
        std::move(programName),
        defaultQuality,
        navigationForwarding,
        std::move(uploadGate),
        windowTimings
    );
}

WindowManager::WindowManager(
    ConstructionKey,
    std::shared_ptr<WindowManagerEventHandler> eventHandler,
    std::shared_ptr<SecretGenerator> secretGenerator,
    std::string programName,
    int defaultQuality,
    bool navigationForwarding,
    std::shared_ptr<UploadGate> uploadGate,
    WindowTimings windowTimings
)
    : eventHandler_(std::move(eventHandler)),
      closed_(false),
      secretGenerator_(std::move(secretGenerator)),
      programName_(std::move(programName)),
      defaultQuality_(defaultQuality),
      navigationForwarding_(navigationForwarding),
      uploadGate_(std::move(uploadGate)),
      windowTimings_(windowTimings)
{
    REQUIRE_API_THREAD;
    // Quality is the list index plus 10: the labels "10" to "100" have the indexes 0 to 90, and
    // "PNG" at index 91 gives 101.
    REQUIRE(defaultQuality >= 10 && defaultQuality <= 101);
    REQUIRE(uploadGate_);
}

WindowManager::~WindowManager() {
    // Open windows and the manager hold shared pointers to each other, so the manager is not
    // destroyed by dropping the outside references alone; close() empties the map first.
    REQUIRE(closed_);
}

void WindowManager::handleHTTPRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    if(closed_) {
        sendText(*request, 503, ShuttingDownText);
        return;
    }
    // Both are copied out because the request itself is moved away below.
    std::string method = request->method();
    std::string path = request->path();
    if(method == "GET" && path == "/") {
        handleNewWindowRequest_(std::move(request), std::nullopt);
        return;
    }
    // The prefix is six characters long: "/goto/example" opens "example", and "/goto/" alone
    // passes on an empty address.
    if(method == "GET" && path.size() >= 6 && path.compare(0, 6, "/goto/") == 0) {
        // The program takes addresses as UTF-8 only.
        handleNewWindowRequest_(std::move(request), sanitizeUTF8(path.substr(6)));
        return;
    }
    if(std::optional<uint64_t> handle = parseWindowHandlePath(path)) {
        auto it = windows_.find(*handle);
        if(it == windows_.end()) {
            sendText(*request, 400, InvalidWindowHandleText);
            return;
        }
        // This copy keeps the window alive through the call even if its map entry is erased
        // meanwhile.
        std::shared_ptr<Window> window = it->second;
        window->handleHTTPRequest(std::move(request));
        return;
    }
    sendText(*request, 400, "ERROR: Invalid request URI or method\n");
}

void WindowManager::handleNewWindowRequest_(std::shared_ptr<HTTPRequest> request, std::optional<std::string> uri) {
    REQUIRE(!closed_);
    REQUIRE(eventHandler_);
    INFO_LOG("New window requested by user");
    WindowCreationResult result = uri
        ? eventHandler_->onWindowManagerCreateWindowWithURIRequest(std::move(*uri))
        : eventHandler_->onWindowManagerCreateWindowRequest();
    // The result holds either the reason for a denial, as a string, or the handle of the new
    // window.
    if(const std::string* reason = std::get_if<std::string>(&result)) {
        denyWindowCreation_(*request, *reason);
    } else {
        createWindow_(std::move(request), std::get<uint64_t>(result));
    }
}

void WindowManager::denyWindowCreation_(HTTPRequest& request, const std::string& reason) {
    INFO_LOG("Window creation denied (reason: ", reason, ")");
    sendText(request, 503, "ERROR: Could not create window, reason: " + reason + "\n");
}

void WindowManager::createWindow_(std::shared_ptr<HTTPRequest> request, uint64_t handle) {
    INFO_LOG("Creating window ", handle);
    // The program chooses the handle; it must not be zero or belong to a window still in the map.
    REQUIRE(handle);
    REQUIRE(!windows_.count(handle));
    std::shared_ptr<Window> window = Window::create(
        shared_from_this(),
        handle,
        secretGenerator_,
        programName_,
        userAgentAllowsPNG(request->userAgent()),
        defaultQuality_,
        navigationForwarding_,
        windowTimings_
    );
    window->afterConstruct_(window);
    // The map entry and the gate's path prefix are in place before the first answer goes out,
    // since that answer sends the client to paths under the prefix. Events of the window can be
    // forwarded only from here on, because forwardTarget_ looks for the entry.
    REQUIRE(windows_.emplace(handle, window).second);
    uploadGate_->addWindow(handle, window->pathPrefix());
    window->handleInitialForwardHTTPRequest(std::move(request));
}

// Returns false with a reason only on shutdown. An unknown parent, or a popup handle that is zero
// or taken, breaks a precondition instead.
bool WindowManager::createPopupWindow(uint64_t parentWindow, uint64_t popupWindow, std::string& reason) {
    REQUIRE_API_THREAD;
    if(closed_) {
        reason = "Plugin is shutting down";
        return false;
    }
    std::shared_ptr<Window> parent = findWindow_(parentWindow);
    REQUIRE(popupWindow);
    REQUIRE(!windows_.count(popupWindow));
    INFO_LOG("Creating popup window ", popupWindow, " with parent ", parentWindow, " as requested by the program");
    std::shared_ptr<Window> popupWindowPtr = parent->createPopup(popupWindow);
    REQUIRE(popupWindowPtr);
    REQUIRE(windows_.emplace(popupWindow, popupWindowPtr).second);
    uploadGate_->addWindow(popupWindow, popupWindowPtr->pathPrefix());
    return true;
}

void WindowManager::closeWindow(uint64_t window) {
    REQUIRE_API_THREAD;
    std::shared_ptr<Window> windowPtr = findWindow_(window);
    // The entry goes before the window is closed, and the local pointer keeps the window alive
    // until then. The program asked for this, so onWindowManagerCloseWindow is not called.
    windows_.erase(window);
    uploadGate_->removeWindow(window);
    INFO_LOG("Closing window ", window, " as requested by program");
    windowPtr->close();
}

void WindowManager::close() {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(eventHandler_);
    // Set before any window closes, so that from now on requests get the 503 answer and popups are
    // refused.
    closed_ = true;
    uploadGate_->close();
    // Takes the first entry anew each round and erases it before calling out, so no iterator is
    // held while other code runs. Here the program is told of each closing, as it did not ask for
    // them one by one.
    while(!windows_.empty()) {
        auto it = windows_.begin();
        uint64_t handle = it->first;
        std::shared_ptr<Window> window = it->second;
        windows_.erase(it);
        INFO_LOG("Closing window ", handle, " due to plugin shutdown");
        window->close();
        eventHandler_->onWindowManagerCloseWindow(handle);
    }
    // Comes last because the loop still reports through the handler.
    eventHandler_.reset();
}

void WindowManager::notifyViewChanged(uint64_t window) {
    REQUIRE_API_THREAD;
    findWindow_(window)->notifyViewChanged();
}

void WindowManager::setCursor(uint64_t window, int cursorSignal) {
    REQUIRE_API_THREAD;
    findWindow_(window)->setCursor(cursorSignal);
}

std::optional<std::pair<std::vector<std::string>, size_t>> WindowManager::qualitySelectorQuery(uint64_t window) {
    REQUIRE_API_THREAD;
    return findWindow_(window)->qualitySelectorQuery();
}

void WindowManager::qualityChanged(uint64_t window, int qualityIndex) {
    REQUIRE_API_THREAD;
    findWindow_(window)->setQuality(qualityIndex);
}

bool WindowManager::needsClipboardButtonQuery(uint64_t window) {
    REQUIRE_API_THREAD;
    // The answer is the same for every window; only the handle is checked.
    REQUIRE(windows_.count(window));
    return true;
}

void WindowManager::clipboardButtonPressed(uint64_t window) {
    REQUIRE_API_THREAD;
    findWindow_(window)->clipboardButtonPressed();
}

void WindowManager::putFileDownload(uint64_t window, std::shared_ptr<FileDownload> file) {
    REQUIRE_API_THREAD;
    findWindow_(window)->putFileDownload(std::move(file));
}

bool WindowManager::startFileUpload(uint64_t window) {
    REQUIRE_API_THREAD;
    bool started = findWindow_(window)->startFileUpload();
    // The gate follows the window's answer: it takes an upload after true and none after false.
    uploadGate_->setTakesUpload(window, started);
    return started;
}

void WindowManager::cancelFileUpload(uint64_t window) {
    REQUIRE_API_THREAD;
    findWindow_(window)->cancelFileUpload();
    uploadGate_->setTakesUpload(window, false);
}

// For handles from the program, where an unknown one is a broken precondition; handleHTTPRequest
// does its own lookup, because a client may name a window that is gone. The returned shared
// pointer holds the window for the length of the caller's use.
std::shared_ptr<Window> WindowManager::findWindow_(uint64_t window) {
    auto it = windows_.find(window);
    REQUIRE(it != windows_.end());
    return it->second;
}

void WindowManager::onWindowClose(uint64_t window) {
    REQUIRE_API_THREAD;
    REQUIRE(eventHandler_);
    // The window is already closed, so it is just removed here, without a call to its close(). Map
    // and gate forget the handle before the program hears of it.
    REQUIRE(windows_.erase(window));
    uploadGate_->removeWindow(window);
    eventHandler_->onWindowManagerCloseWindow(window);
}

// Common gateway of the window events below: it checks that the manager is open and still knows
// the window. The reference is meant for immediate use, as close() drops the manager's hold on the
// handler.
WindowManagerEventHandler& WindowManager::forwardTarget_(uint64_t window) {
    REQUIRE_API_THREAD;
    REQUIRE(!closed_);
    REQUIRE(eventHandler_);
    REQUIRE(windows_.count(window));
    return *eventHandler_;
}

void WindowManager::onWindowFetchImage(uint64_t window, const PutImageFunc& putImage) {
    forwardTarget_(window).onWindowManagerFetchImage(window, putImage);
}

void WindowManager::onWindowResize(uint64_t window, size_t width, size_t height) {
    forwardTarget_(window).onWindowManagerResizeWindow(window, width, height);
}

void WindowManager::onWindowMouseDown(uint64_t window, int x, int y, int button) {
    forwardTarget_(window).onWindowManagerMouseDown(window, x, y, button);
}

void WindowManager::onWindowMouseUp(uint64_t window, int x, int y, int button) {
    forwardTarget_(window).onWindowManagerMouseUp(window, x, y, button);
}

void WindowManager::onWindowMouseMove(uint64_t window, int x, int y) {
    forwardTarget_(window).onWindowManagerMouseMove(window, x, y);
}

void WindowManager::onWindowMouseDoubleClick(uint64_t window, int x, int y, int button) {
    forwardTarget_(window).onWindowManagerMouseDoubleClick(window, x, y, button);
}

void WindowManager::onWindowMouseWheel(uint64_t window, int x, int y, int delta) {
    forwardTarget_(window).onWindowManagerMouseWheel(window, x, y, delta);
}

void WindowManager::onWindowMouseLeave(uint64_t window, int x, int y) {
    forwardTarget_(window).onWindowManagerMouseLeave(window, x, y);
}

void WindowManager::onWindowKeyDown(uint64_t window, int key) {
    forwardTarget_(window).onWindowManagerKeyDown(window, key);
}

void WindowManager::onWindowKeyUp(uint64_t window, int key) {
    forwardTarget_(window).onWindowManagerKeyUp(window, key);
}

void WindowManager::onWindowLoseFocus(uint64_t window) {
    forwardTarget_(window).onWindowManagerLoseFocus(window);
}

void WindowManager::onWindowNavigate(uint64_t window, int direction) {
    forwardTarget_(window).onWindowManagerNavigate(window, direction);
}

void WindowManager::onWindowNavigateToURI(uint64_t window, std::string uri) {
    forwardTarget_(window).onWindowManagerNavigateToURI(window, std::move(uri));
}

void WindowManager::onWindowUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) {
    WindowManagerEventHandler& target = forwardTarget_(window);
    // One upload ends the gate's permission. It is withdrawn before the program is called, so that
    // if the program starts another upload from inside the call, the new permission is not
    // overwritten afterwards.
    uploadGate_->setTakesUpload(window, false);
    target.onWindowManagerUploadFile(window, std::move(name), std::move(file));
}

void WindowManager::onWindowCancelFileUpload(uint64_t window) {
    WindowManagerEventHandler& target = forwardTarget_(window);
    // Same order as for a finished upload: a new upload started from within the call keeps its
    // permission.
    uploadGate_->setTakesUpload(window, false);
    target.onWindowManagerCancelFileUpload(window);
}

}
