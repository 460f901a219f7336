/*
 * Joins one windowless browser to the host's own widgets and to the owner that shows the result.
 * Calls by the owner such as resize() demand an open window, while widget reports such as
 * onAddressSubmitted() are dropped once it is closed. A dirty widget tree leads to a posted render
 * and then to one signal, which the owner answers by fetching the image. Creation runs in steps:
 * init() builds the widgets, the browser is requested, and afterConstruct_() starts the periodic
 * work. The state goes from Open to Closed in close(), and the destructor insists on
 * CleanupComplete.
 */
#include "window.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "common.hpp"
#include "completed_upload.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "key.hpp"
#include "scheme.hpp"
#include "timeout.hpp"
#include "window_client.hpp"

// Zoom levels are logarithms to base 1.2, as the engine counts them: level 0 is a factor of 1, and
// a factor of 4 is about level 7.6.
const double MaxZoomLevel = std::log(4.0) / std::log(1.2);
const double MinZoomLevel = std::log(0.25) / std::log(1.2);
// The factor is the sixth root of 2, so six steps double the size and twelve steps from level 0
// reach the upper limit.
const double ZoomStep = std::log(1.122462048309373) / std::log(1.2);

namespace {

const int InitialWidth = 800;
const int InitialHeight = 600;
const int MinSize = 64;
const int MaxSize = 4096;
const int MouseMargin = 1000;
const int MaxWheelDelta = 180;
const int64_t WatchdogIntervalMs = 250;
const cef_color_t OpaqueWhite = 0xFFFFFFFF;
// Certificate status bits that are not errors: EV, revocation checking,
// SHA-1 present, CT compliance failed.
const int NonErrorCertStatusMask = 0x001B0000;

int clampSize(int size) {
    return std::max(std::min(size, MaxSize), MinSize);
}

int clampCoordinate(int value, int size) {
    // Positions may lie outside the view, as in a drag, but by no more than the margin: a width of
    // 800 allows -1000 to 1800.
    return std::min(std::max(value, -MouseMargin), size + MouseMargin);
}

bool isValidButton(int button) {
    return button >= 0 && button <= 2;
}

const Config& config() {
    REQUIRE(globals);
    return *globals->config;
}

}

double zoomLevelFromFactor(double factor) {
    // Infinity and NaN count as a factor of 1. Finite factors are clamped, so 10 gives the level
    // of 4, and zero or less gives that of 0.25, never the logarithm of a non-positive number.
    if(!std::isfinite(factor)) {
        factor = 1.0;
    }
    factor = std::min(std::max(factor, 0.25), 4.0);
    return std::log(factor) / std::log(1.2);
}

bool isFileURL(const std::string& url) {
    return url.size() >= 5 && asciiToLower(url.substr(0, 5)) == "file:";
}

bool isBrowserInternalURL(const std::string& url) {
    static const std::set<std::string> internalSchemes = {
        "chrome", "chrome-devtools", "chrome-distiller", "chrome-error", "chrome-extension",
        "chrome-native", "chrome-search", "chrome-untrusted", "devtools", "view-source",
    };
    size_t colon = url.find(':');
    // Without a colon there is no scheme, and the text does not count as internal.
    if(colon == std::string::npos) {
        return false;
    }
    std::string scheme = asciiToLower(url.substr(0, colon));
    if(scheme != "about") {
        return internalSchemes.count(scheme) != 0;
    }
    // Query and fragment are cut off before the comparison: in "about:blank#a" the colon is at 5
    // and the '#' at 11, which leaves the five characters "blank". About pages other than blank
    // and srcdoc count as internal.
    size_t end = url.find_first_of("?#", colon);
    std::string page = asciiToLower(url.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1));
    return page != "blank" && page != "srcdoc";
}

std::optional<std::string> getURLHost(const std::string& url) {
    const std::string prefix = "https://";
    if(url.size() <= prefix.size() || url.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    size_t end = url.find('/', prefix.size());
    std::string host = url.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
    if(host.empty()) {
        return std::nullopt;
    }
    return host;
}

SecurityStatus securityStatusOf(CefRefPtr<CefNavigationEntry> entry) {
    if(!entry) {
        return SecurityStatus::Insecure;
    }
    CefRefPtr<CefSSLStatus> ssl = entry->GetSSLStatus();
    // A status bit outside the mask counts as a certificate error, even on an otherwise secure
    // connection.
    if(!ssl || !ssl->IsSecureConnection() || (ssl->GetCertStatus() & ~NonErrorCertStatusMask)) {
        return SecurityStatus::Insecure;
    }
    // The connection itself is good here; content that is not normal, such as insecure parts in a
    // secure page, lowers the result to a warning.
    return ssl->GetContentStatus() != SSL_CONTENT_NORMAL_CONTENT ? SecurityStatus::Warning : SecurityStatus::Secure;
}

std::shared_ptr<Window> Window::tryCreate(std::shared_ptr<WindowEventHandler> eventHandler, uint64_t handle,
                                          std::optional<std::string> uri, bool showSoftNavigationButtons) {
    REQUIRE(eventHandler);
    REQUIRE(handle);
    INFO_LOG("Creating window ", handle);

    // The widgets need weak pointers to the window, which shared_from_this() cannot give inside a
    // constructor, so init() runs as a second step.
    std::shared_ptr<Window> window = std::make_shared<Window>(ConstructionTag());
    window->init(std::move(eventHandler), handle, showSoftNavigationButtons);
    CefRefPtr<Client> client = new Client(window);

    CefWindowInfo windowInfo;
    windowInfo.SetAsWindowless(0);
    CefBrowserSettings browserSettings;
    browserSettings.background_color = OpaqueWhite;
    // A missing and an empty address both open the configured start page.
    std::string startURL = uri && !uri->empty() ? *uri : config().startPage;

    if(!CefBrowserHost::CreateBrowser(windowInfo, client, startURL, browserSettings, nullptr, nullptr)) {
        WARNING_LOG("Opening CEF browser for window ", handle, " failed, aborting window creation");
        // The destructor requires this state. It also turns the render task that init() may have
        // posted into a no-op, because that task checks for Open.
        window->state_ = CleanupComplete;
        window->eventHandler_.reset();
        return nullptr;
    }
    window->afterConstruct_();
    return window;
}

Window::Window(ConstructionTag)
    : handle_(0),
      state_(Open),
      showSoftNavigationButtons_(false),
      imageChangeSignaled_(false),
      titleChangeSignaled_(false),
      titleChangeUnfetched_(false),
      viewImage_(ImageSlice::createImage(0, 0, 0)),
      zoomLevel_(0.0)
{}

Window::~Window() {
    REQUIRE(state_ == CleanupComplete);
}

void Window::init(std::shared_ptr<WindowEventHandler> eventHandler, uint64_t handle, bool showSoftNavigationButtons) {
    REQUIRE(eventHandler);
    REQUIRE(handle);
    handle_ = handle;
    state_ = Open;
    eventHandler_ = std::move(eventHandler);

    showSoftNavigationButtons_ = showSoftNavigationButtons;
    imageChangeSignaled_ = false;
    titleChangeSignaled_ = false;
    titleChangeUnfetched_ = false;
    title_ = "Wandelcroft";
    viewImage_ = ImageSlice::createImage(InitialWidth, InitialHeight, 255);

    std::shared_ptr<Window> self = shared_from_this();
    rootWidget_ = std::make_shared<RootWidget>(CtorTag(), std::weak_ptr<WidgetParent>(self),
                                               std::weak_ptr<ControlBarEventHandler>(self),
                                               std::weak_ptr<BrowserAreaEventHandler>(self), showSoftNavigationButtons);
    // The root widget is finished before it gets its viewport, and the image must exist before
    // both, since the widgets draw into it.
    rootWidget_->afterConstruct_(rootWidget_);
    rootWidget_->setViewport(viewImage_);

    downloadManager_ = std::make_shared<DownloadManager>(std::weak_ptr<DownloadManagerEventHandler>(self));
    watchdogTimeout_ = std::make_shared<Timeout>(WatchdogIntervalMs);
    zoomLevel_ = zoomLevelFromFactor(config().initialZoom);
}

void Window::afterConstruct_() {
    std::shared_ptr<Window> self = shared_from_this();
    // Both tasks run after tryCreate() has returned, so the owner is not asked about the control
    // bar in the middle of creating the window.
    postTask([self]() { self->watchdog_(); });
    postTask([self]() {
        if(self->state_ == Open) {
            REQUIRE(self->eventHandler_);
            self->setUpControlBar_();
        }
    });
}

// Refreshes the security status and the zoom level, then arms the timer for another round 250 ms
// later. A round that finds the window no longer open ends the chain.
void Window::watchdog_() {
    if(state_ != Open) {
        return;
    }
    updateSecurityStatus_();
    updateZoom_();
    if(!watchdogTimeout_->isActive()) {
        // Held weakly, so that the waiting timer does not keep the window alive.
        std::weak_ptr<Window> weakSelf = shared_from_this();
        watchdogTimeout_->set([weakSelf]() {
            if(std::shared_ptr<Window> self = weakSelf.lock()) {
                self->watchdog_();
            }
        });
    }
}

void Window::close() {
    REQUIRE(state_ == Open);
    INFO_LOG("Closing window ", handle_);
    // Set before anything else, so that widget reports and posted tasks that check for Open do
    // nothing from here on.
    state_ = Closed;
    afterClose_();
    if(browser_) {
        CefRefPtr<CefBrowser> browser = browser_;
        // The browser is closed from a task of its own, outside the owner's call; true forces the
        // close, so the page cannot hold it up.
        postTask([browser]() { browser->GetHost()->CloseBrowser(true); });
    }
}

void Window::afterClose_() {
    REQUIRE(state_ == Closed);
    watchdogTimeout_->clear(false);
    // An unanswered file request is cancelled, so the page's file chooser is not left waiting.
    if(fileUploadCallback_) {
        fileUploadCallback_->Cancel();
        fileUploadCallback_ = nullptr;
    }
}

void Window::onWidgetViewDirty() {
    if(state_ != Open) {
        return;
    }
    std::shared_ptr<Window> self = shared_from_this();
    // Rendering is posted so that changes made in the same task are drawn together; the root
    // widget reports only its first change until it is rendered. The state is checked again
    // because the window may close in between.
    postTask([self]() {
        if(self->state_ == Open) {
            self->rootWidget_->render();
            self->signalImageChanged_();
        }
    });
}

void Window::onWidgetCursorChanged() {
    if(state_ != Open) {
        return;
    }
    std::shared_ptr<Window> self = shared_from_this();
    postTask([self]() {
        if(self->state_ != Open) {
            return;
        }
        int cursor = self->rootWidget_->cursor();
        REQUIRE(cursor >= 0 && cursor < CursorTypeCount);
        REQUIRE(self->eventHandler_);
        self->eventHandler_->onWindowCursorChanged(self->handle_, cursor);
    });
}

// The window is the top of the focus chain, so there is nothing further up to tell.
void Window::onWidgetTakesFocus(Widget*) {}

void Window::onGlobalHotkeyPressed(GlobalHotkey key) {
    if(state_ != Open) {
        return;
    }
    std::shared_ptr<Window> self = shared_from_this();
    // Counts hotkeys whose tasks have not run. While it is above zero, dispatchKey_() holds back
    // new keys, so that after Ctrl+F a quickly typed "a" goes to the find bar and not to the
    // widget that had focus before.
    ++pendingHotkeys_;
    postTask([self, key]() {
        --self->pendingHotkeys_;
        if(self->state_ == Open) {
            self->onHotkey_(key);
            self->dispatchKeysAfterHotkeys_();
        }
    });
}

void Window::onHotkey_(GlobalHotkey key) {
    switch(key) {
    case GlobalHotkey::Address: rootWidget_->controlBar()->activateAddress(); break;
    case GlobalHotkey::Find: rootWidget_->controlBar()->openFindBar(); break;
    case GlobalHotkey::FindNext: rootWidget_->controlBar()->findNext(); break;
    case GlobalHotkey::Refresh: navigate(0); break;
    case GlobalHotkey::ZoomReset: zoomReset(); break;
    case GlobalHotkey::ZoomIn: zoomIn(); break;
    case GlobalHotkey::ZoomOut: zoomOut(); break;
    }
}

// View image, title and input.

void Window::signalImageChanged_() {
    if(state_ != Open || imageChangeSignaled_) {
        // One signal stands for all changes until the owner calls fetchViewImage(), which clears
        // the flag.
        return;
    }
    imageChangeSignaled_ = true;
    REQUIRE(eventHandler_);
    eventHandler_->onWindowViewImageChanged(handle_);
}

// A change the owner fetched before this posted report ran is not reported.
void Window::signalTitleChanged_() {
    if(state_ != Open || titleChangeSignaled_ || !titleChangeUnfetched_) {
        return;
    }
    titleChangeSignaled_ = true;
    REQUIRE(eventHandler_);
    eventHandler_->onWindowTitleChanged(handle_);
}

void Window::onBrowserAreaViewDirty() {
    if(state_ == Open) {
        signalImageChanged_();
    }
}

ImageSlice Window::fetchViewImage() {
    REQUIRE(state_ == Open);
    imageChangeSignaled_ = false;
    return viewImage_;
}

std::string Window::fetchTitle() {
    REQUIRE(state_ == Open);
    titleChangeSignaled_ = false;
    titleChangeUnfetched_ = false;
    return title_;
}

void Window::resize(int width, int height) {
    REQUIRE(state_ == Open);
    width = clampSize(width);
    height = clampSize(height);
    // Compared after clamping, so a request for 10 by 10 on a 64 by 64 window changes nothing.
    if(width == viewImage_.width() && height == viewImage_.height()) {
        return;
    }
    // The new image must be in place before the viewport is handed down; setting the viewport also
    // marks the tree dirty and so brings about the redraw.
    viewImage_ = ImageSlice::createImage(width, height, 255);
    rootWidget_->setViewport(viewImage_);
}

void Window::sendMouseDownEvent(int x, int y, int button) {
    REQUIRE(state_ == Open);
    if(isValidButton(button)) {
        rootWidget_->sendMouseDownEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()), button);
    }
}

void Window::sendMouseUpEvent(int x, int y, int button) {
    REQUIRE(state_ == Open);
    if(isValidButton(button)) {
        rootWidget_->sendMouseUpEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()), button);
    }
}

void Window::sendMouseMoveEvent(int x, int y) {
    REQUIRE(state_ == Open);
    rootWidget_->sendMouseMoveEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()));
}

void Window::sendMouseDoubleClickEvent(int x, int y, int button) {
    REQUIRE(state_ == Open);
    // Only button 0 makes a double click; others are ignored.
    if(button == 0) {
        rootWidget_->sendMouseDoubleClickEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()));
    }
}

void Window::sendMouseWheelEvent(int x, int y, int, int dy) {
    REQUIRE(state_ == Open);
    // Negated in 64 bits: -INT_MIN does not fit an int.
    int delta = (int)std::min(std::max(-(int64_t)dy, (int64_t)-MaxWheelDelta), (int64_t)MaxWheelDelta);
    // The sign is turned and the size limited: a dy of 240 becomes -180, and -100 becomes 100.
    // Horizontal movement is not used.
    rootWidget_->sendMouseWheelEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()), delta);
}

void Window::sendMouseLeaveEvent(int x, int y) {
    REQUIRE(state_ == Open);
    rootWidget_->sendMouseLeaveEvent(clampCoordinate(x, viewImage_.width()), clampCoordinate(y, viewImage_.height()));
}

void Window::sendKeyDownEvent(int key) {
    REQUIRE(state_ == Open);
    dispatchKey_(true, key);
}

void Window::sendKeyUpEvent(int key) {
    REQUIRE(state_ == Open);
    dispatchKey_(false, key);
}

void Window::dispatchKey_(bool down, int key) {
    if(!isValidKey(key)) {
        return;
    }
    // Presses and releases wait in one queue, which keeps their order.
    if(pendingHotkeys_ > 0) {
        keysAfterHotkeys_.push_back({down, key});
    } else if(down) {
        rootWidget_->sendKeyDownEvent(key);
    } else {
        rootWidget_->sendKeyUpEvent(key);
    }
}

// Stops at the next hotkey among them; its task goes on with the rest.
void Window::dispatchKeysAfterHotkeys_() {
    // With two hotkeys pending, the first task finds the count still at 1 and leaves the queue
    // alone; the second one empties it.
    while(state_ == Open && pendingHotkeys_ == 0 && !keysAfterHotkeys_.empty()) {
        HeldKey held = keysAfterHotkeys_.front();
        keysAfterHotkeys_.pop_front();
        dispatchKey_(held.down, held.key);
    }
}

void Window::sendLoseFocusEvent() {
    REQUIRE(state_ == Open);
    rootWidget_->sendLoseFocusEvent();
}

// Navigation, zoom and security status.

void Window::navigate(int direction) {
    REQUIRE(state_ == Open);
    REQUIRE(direction >= -1 && direction <= 1);
    // The browser may not exist yet, in which case the request is dropped, not kept for later.
    if(!browser_) {
        return;
    }
    if(direction == -1) {
        browser_->GoBack();
    } else if(direction == 0) {
        browser_->Reload();
    } else {
        browser_->GoForward();
    }
}

void Window::navigateToURI(std::string uri) {
    REQUIRE(state_ == Open);
    loadInMainFrame_(uri);
}

void Window::loadInMainFrame_(const std::string& uri) {
    if(uri.empty() || !browser_) {
        return;
    }
    CefRefPtr<CefFrame> frame = browser_->GetMainFrame();
    if(frame) {
        frame->LoadURL(uri);
        // Focus moves to the page, so that keys typed after submitting an address go there.
        rootWidget_->browserArea()->takeFocus();
    }
}

void Window::onAddressSubmitted(std::string url) {
    if(state_ == Open) {
        loadInMainFrame_(url);
    }
}

void Window::onNavigationButtonPressed(int direction) {
    if(state_ == Open) {
        navigate(direction);
    }
}

void Window::onHomeButtonPressed() {
    if(state_ == Open) {
        navigateToURI(config().startPage);
    }
}

void Window::zoomIn() {
    REQUIRE(state_ == Open);
    setZoomLevel_(zoomLevel_ + ZoomStep);
}

void Window::zoomOut() {
    REQUIRE(state_ == Open);
    setZoomLevel_(zoomLevel_ - ZoomStep);
}

void Window::zoomReset() {
    REQUIRE(state_ == Open);
    setZoomLevel_(zoomLevelFromFactor(config().initialZoom));
}

void Window::setZoomLevel_(double level) {
    // Steps beyond a limit stop at it, so repeated zooming in does not have to be undone step by
    // step.
    zoomLevel_ = std::min(std::max(level, MinZoomLevel), MaxZoomLevel);
    updateZoom_();
}

void Window::updateZoom_() {
    if(state_ != Open || !browser_) {
        return;
    }
    CefRefPtr<CefBrowserHost> host = browser_->GetHost();
    // The watchdog comes here too, so a level that was changed elsewhere is put back at its next
    // round. The tolerance absorbs rounding and is far below one step of about 0.63.
    if(std::abs(host->GetZoomLevel() - zoomLevel_) > 1e-6) {
        host->SetZoomLevel(zoomLevel_);
    }
}

void Window::updateSecurityStatus_() {
    if(state_ != Open) {
        return;
    }
    // Without a browser the entry is null, which securityStatusOf() reports as insecure.
    CefRefPtr<CefNavigationEntry> entry = browser_ ? browser_->GetHost()->GetVisibleNavigationEntry() : nullptr;
    rootWidget_->controlBar()->setSecurityStatus(securityStatusOf(entry));
}

// Control-bar and download events, bookmarks and uploads.

// Asks once whether the control bar shows a quality selector and a clipboard button.
void Window::setUpControlBar_() {
    if(std::optional<WindowEventHandler::QualitySelector> quality = eventHandler_->onWindowQualitySelectorQuery(handle_)) {
        rootWidget_->controlBar()->setQualitySelector(std::move(quality->first), quality->second);
    }
    if(eventHandler_->onWindowNeedsClipboardButtonQuery(handle_)) {
        rootWidget_->controlBar()->enableClipboardButton();
    }
}

void Window::onQualityChanged(int quality) {
    if(state_ == Open) {
        // Reports of this kind may come after close(), so the state is tested first and the
        // handler is required only for an open window.
        REQUIRE(eventHandler_);
        eventHandler_->onWindowQualityChanged(handle_, quality);
    }
}

void Window::onPendingDownloadAccepted() {
    if(state_ == Open) {
        downloadManager_->acceptPendingDownload();
    }
}

void Window::onFind(std::string text, bool forward, bool findNext) {
    if(state_ == Open && browser_) {
        browser_->GetHost()->Find(text, forward, false, findNext);
    }
}

void Window::onStopFind(bool clearSelection) {
    if(state_ == Open && browser_) {
        browser_->GetHost()->StopFinding(clearSelection);
    }
}

void Window::onClipboardButtonPressed() {
    if(state_ == Open) {
        REQUIRE(eventHandler_);
        eventHandler_->onWindowClipboardButtonPressed(handle_);
    }
}

void Window::onOpenBookmarksButtonPressed() {
    if(state_ != Open) {
        return;
    }
    CefRefPtr<CefFrame> frame = browser_ ? browser_->GetMainFrame() : nullptr;
    std::string url = frame ? frame->GetURL().ToString() : std::string();
    // A blank page, or the bookmarks page itself, is replaced in this window; other pages stay and
    // the bookmarks open in a popup.
    if(frame && (url == "about:blank" || url == BookmarksPageURL)) {
        INFO_LOG("Bookmark button pressed in window ", handle_, ", navigating to bookmarks");
        navigateToURI(BookmarksPageURL);
        return;
    }

    INFO_LOG("Bookmark button pressed in window ", handle_, ", opening bookmark popup");
    // The accept function refers to two locals of this call, so it is valid only during the
    // request. This flag is shared and outlives the call: a late accept fails at the first check,
    // before it reaches those locals.
    std::shared_ptr<bool> allowAcceptCall = std::make_shared<bool>(false);
    bool acceptCalled = false;
    bool denied = true;
    std::shared_ptr<Window> self = shared_from_this();
    WindowEventHandler::PopupAccept accept = [allowAcceptCall, &acceptCalled, &denied, self](uint64_t newHandle) {
        REQUIRE(*allowAcceptCall);
        REQUIRE(!acceptCalled);
        acceptCalled = true;
        std::shared_ptr<Window> popup = self->createBookmarkPopup_(newHandle);
        // Reached once creation has been tried, even if it gave no window, so the warning below
        // speaks only of requests that the owner did not accept.
        denied = false;
        return popup;
    };
    REQUIRE(eventHandler_);
    *allowAcceptCall = true;
    eventHandler_->onWindowCreatePopupRequest(handle_, accept);
    *allowAcceptCall = false;
    if(denied) {
        WARNING_LOG("Creating bookmark popup window failed because request was denied");
    }
}

std::shared_ptr<Window> Window::createBookmarkPopup_(uint64_t newHandle) {
    REQUIRE(newHandle);
    // The popup needs a handle of its own; it shares this window's event handler and its
    // navigation button setting.
    REQUIRE(newHandle != handle_);
    INFO_LOG("Creating bookmark popup window ", newHandle);
    return tryCreate(eventHandler_, newHandle, std::string(BookmarksPageURL), showSoftNavigationButtons_);
}

void Window::onPendingDownloadCountChanged(int count) {
    rootWidget_->controlBar()->setPendingDownloadCount(count);
}

void Window::onDownloadProgressChanged(std::vector<int> progress) {
    rootWidget_->controlBar()->setDownloadProgress(progress);
}

void Window::onDownloadCompleted(std::shared_ptr<CompletedDownload> file) {
    if(state_ == Open) {
        REQUIRE(eventHandler_);
        eventHandler_->onWindowDownloadCompleted(handle_, std::move(file));
    }
}

void Window::uploadFile(std::shared_ptr<CompletedUpload> file) {
    REQUIRE(state_ == Open);
    REQUIRE(file);
    // A file can be given only while the page is waiting for one, which the stored callback marks.
    REQUIRE(fileUploadCallback_);
    std::vector<CefString> paths = {CefString(pathToUTF8(file->path()))};
    fileUploadCallback_->Continue(paths);
    // Each callback is answered once; a second upload or a cancel needs a new request from the
    // page.
    fileUploadCallback_ = nullptr;
    // Kept by the window because the page may read the file long after Continue() has returned.
    uploadedFiles_.push_back(std::move(file));
}

void Window::cancelFileUpload() {
    REQUIRE(state_ == Open);
    REQUIRE(fileUploadCallback_);
    // Tells the page that no file was chosen, and like uploadFile() uses up the callback.
    fileUploadCallback_->Cancel();
    fileUploadCallback_ = nullptr;
}
