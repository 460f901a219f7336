/*
 * Turns the engine's callbacks for one browser into changes of its window's state, widgets and
 * reports to the owner. OnAfterCreated stores the browser that the other browser callbacks check
 * for, and OnBeforeClose drops it and ends the reports. A refused main-frame navigation takes a
 * detour: it comes back to OnLoadError as an aborted load, which loads a signed data URL carrying
 * the refused address. The load start, address and title callbacks then recognise the signature
 * and show an error text with the original address. The client shares ownership of the window and
 * works on its private members directly.
 */
#include "window_client.hpp"

#include <algorithm>
#include <utility>

#include "common.hpp"
#include "config.hpp"
#include "data_url.hpp"
#include "globals.hpp"
#include "timeout.hpp"

namespace {

// OnLoadStart picks one of these texts by the key that signed the page's address; the data URL
// itself carries the refused address, not the text.
const char certificateErrorMessage[] = "Loading URL failed due to a certificate error";
const char fileSchemeBlockedMessage[] =
    "Access to files through the file:// URI scheme is blocked (do NOT rely on this block for security, as there may be ways around it)";
const char internalPageBlockedMessage[] = "Access to the browser's internal pages is blocked";

constexpr int BackspaceKeyCode = 8;

// The host as the log may show it: a password in the address stays out.
std::string withoutUserInfo(const std::string& host) {
    size_t at = host.rfind('@');
    return at == std::string::npos ? host : host.substr(at + 1);
}

// The address as the log may show it: the first authority in it (the viewed
// address of a view-source: one) without its user information.
std::string addressWithoutUserInfo(const std::string& url) {
    size_t start = url.find("://");
    if(start == std::string::npos) {
        return url;
    }
    start += 3;
    // Without a path, query or fragment the search gives npos; the cap at the size makes the last
    // substr return an empty string instead of throwing.
    size_t end = std::min(url.find_first_of("/?#", start), url.size());
    return url.substr(0, start) + withoutUserInfo(url.substr(start, end - start)) + url.substr(end);
}

CursorType cursorTypeOf(cef_cursor_type_t type) {
    switch(type) {
    case CT_HAND:
        return HandCursor;
    case CT_IBEAM:
        return TextCursor;
    default:
        return NormalCursor;
    }
}

}

// The window must have been through init first, since the render and download handlers come from
// its root widget and download manager. The shared pointer keeps the window alive for as long as
// the engine holds this client.
Window::Client::Client(std::shared_ptr<Window> window) {
    REQUIRE(window);
    window_ = std::move(window);
    REQUIRE(window_->rootWidget_);
    renderHandler_ = window_->rootWidget_->browserArea()->createCefRenderHandler();
    REQUIRE(window_->downloadManager_);
    downloadHandler_ = window_->downloadManager_->createCefDownloadHandler();
    // Below any identifier from 0 up, so the first find result passes the check in OnFindResult.
    lastFindID_ = -1;
    // One key per kind of error: the key that verifies an address also tells which message belongs
    // to it.
    certificateErrorPageKey_ = generateDataURLSignKey();
    fileSchemeBlockedPageKey_ = generateDataURLSignKey();
    internalPageBlockedPageKey_ = generateDataURLSignKey();
}

CefRefPtr<CefContextMenuHandler> Window::Client::GetContextMenuHandler() {
    return this;
}

CefRefPtr<CefDialogHandler> Window::Client::GetDialogHandler() {
    return this;
}

CefRefPtr<CefDisplayHandler> Window::Client::GetDisplayHandler() {
    return this;
}

CefRefPtr<CefDownloadHandler> Window::Client::GetDownloadHandler() {
    return downloadHandler_;
}

CefRefPtr<CefFindHandler> Window::Client::GetFindHandler() {
    return this;
}

CefRefPtr<CefKeyboardHandler> Window::Client::GetKeyboardHandler() {
    return this;
}

CefRefPtr<CefLifeSpanHandler> Window::Client::GetLifeSpanHandler() {
    return this;
}

CefRefPtr<CefLoadHandler> Window::Client::GetLoadHandler() {
    return this;
}

CefRefPtr<CefRenderHandler> Window::Client::GetRenderHandler() {
    return renderHandler_;
}

CefRefPtr<CefRequestHandler> Window::Client::GetRequestHandler() {
    return this;
}

// Precondition of the callbacks between OnAfterCreated and the end of OnBeforeClose; after that
// browser_ is null and the checks fail. IsSame is used because the engine may pass a different
// object for the same browser.
void Window::Client::requireOwnBrowser_(const CefRefPtr<CefBrowser>& browser) const {
    REQUIRE_UI_THREAD();
    REQUIRE(window_->state_ == Open || window_->state_ == Closed);
    REQUIRE(browser);
    REQUIRE(window_->browser_);
    REQUIRE(window_->browser_->IsSame(browser));
}

// Cannot use requireOwnBrowser_, as browser_ is still null here. The state may already be Closed,
// when the window was closed before its browser existed.
void Window::Client::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
    REQUIRE_UI_THREAD();
    REQUIRE(window_->state_ == Open || window_->state_ == Closed);
    REQUIRE(browser);
    REQUIRE(!window_->browser_);

    INFO_LOG("CEF browser for window ", window_->handle_, " created");
    window_->browser_ = browser;
    window_->rootWidget_->browserArea()->setBrowser(browser);
    window_->updateSecurityStatus_();

    // Carries out the close that had to wait for a browser. It is posted so that the browser is
    // not closed from inside its own creation callback.
    if(window_->state_ == Closed) {
        postTask([browser]() { browser->GetHost()->CloseBrowser(true); });
    }
}

// When the engine ends the browser of an open window, the owner gets onWindowClose and then
// onWindowCleanupComplete; after an earlier close() it gets just the second.
void Window::Client::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
    requireOwnBrowser_(browser);

    if(window_->state_ == Open) {
        INFO_LOG("Closing window ", window_->handle_, " because ", "the CEF browser is closing");
        REQUIRE(window_->eventHandler_);
        // Set before the owner is called, so that an owner looking at the window during the report
        // finds it closed.
        window_->state_ = Closed;
        window_->afterClose_();
        window_->eventHandler_->onWindowClose(window_->handle_);
    }
    REQUIRE(window_->state_ == Closed);
    REQUIRE(window_->eventHandler_);

    INFO_LOG("Cleanup of CEF browser for window ", window_->handle_, " complete");
    window_->state_ = CleanupComplete;
    window_->browser_ = nullptr;
    // Kept until now because the page could read the uploaded files for as long as the browser
    // lived.
    window_->uploadedFiles_.clear();
    window_->rootWidget_->browserArea()->setBrowser(nullptr);
    window_->eventHandler_->onWindowCleanupComplete(window_->handle_);
    // Released after the last report, so that the window no longer keeps its owner alive.
    window_->eventHandler_.reset();
}

// Returning true cancels the popup. The decision has to fall within this call, because the engine
// reads windowInfo, client and settings once it returns.
bool Window::Client::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, const CefString&,
                                   const CefString&, WindowOpenDisposition, bool userGesture, const CefPopupFeatures&,
                                   CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                                   CefRefPtr<CefDictionaryValue>&, bool*) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open) {
        return true;
    }
    // As desktop browsers block them: else a page could take every window.
    if(!userGesture) {
        INFO_LOG("Refusing a popup window of window ", window_->handle_, " that no user action asked for");
        return true;
    }
    INFO_LOG("CEF browser of window ", window_->handle_, " is requesting a popup window");

    // The flag outlives the call, so that a kept copy of the accept function
    // fails its check instead of touching this call's state.
    auto allowAcceptCall = std::make_shared<bool>(false);
    bool acceptCalled = false;
    // An owner that never calls accept thereby refuses the popup; the value turns false once
    // acceptPopup_ has made the window.
    bool cancel = true;
    CefRefPtr<Client> self(this);
    WindowEventHandler::PopupAccept accept = [allowAcceptCall, &acceptCalled, &cancel, self, &windowInfo, &client, &settings](uint64_t newHandle) {
        REQUIRE(*allowAcceptCall);
        REQUIRE(!acceptCalled);
        acceptCalled = true;
        std::shared_ptr<Window> popup = self->acceptPopup_(newHandle, windowInfo, client, settings);
        cancel = false;
        return popup;
    };

    REQUIRE(window_->eventHandler_);
    *allowAcceptCall = true;
    window_->eventHandler_->onWindowCreatePopupRequest(window_->handle_, accept);
    *allowAcceptCall = false;
    return cancel;
}

// Unlike in tryCreate, the engine creates the browser itself, from the parameters filled in here,
// and hands it to the new client's OnAfterCreated.
std::shared_ptr<Window> Window::Client::acceptPopup_(uint64_t newHandle, CefWindowInfo& windowInfo,
                                                     CefRefPtr<CefClient>& client, CefBrowserSettings& settings) {
    REQUIRE(newHandle);
    REQUIRE(newHandle != window_->handle_);
    INFO_LOG("Creating window ", newHandle, " (popup of window ", window_->handle_, ")");

    auto popup = std::make_shared<Window>(ConstructionTag());
    // Has to come before the client is made, whose constructor requires the root widget and the
    // download manager.
    popup->init(window_->eventHandler_, newHandle, window_->showSoftNavigationButtons_);
    windowInfo.SetAsWindowless(0);
    // Opaque white, as alpha, red, green and blue bytes.
    settings.background_color = 0xFFFFFFFF;
    client = new Client(popup);
    popup->afterConstruct_();
    return popup;
}

CefRefPtr<CefResourceRequestHandler> Window::Client::GetResourceRequestHandler(
    CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>, bool, bool, const CefString&, bool&) {
    // The engine calls this on its IO thread, so the window is not touched here and
    // requireOwnBrowser_, which demands the UI thread, is left out. The task holds its own
    // reference to the window.
    postTask([window = window_]() { window->updateSecurityStatus_(); });
    return nullptr;
}

// Gives the refused address inside one of this client's error pages, or nothing for any other
// text. OnTitleChange passes titles through it as well.
std::optional<std::string> Window::Client::errorPagePayload_(const std::string& url) const {
    for(const std::string* key : {&certificateErrorPageKey_, &fileSchemeBlockedPageKey_, &internalPageBlockedPageKey_}) {
        if(std::optional<std::string> payload = readSignedDataURL(url, *key)) {
            return payload;
        }
    }
    return std::nullopt;
}

// Internal pages are blocked whatever the configuration says, file addresses only with
// blockFileScheme. The pointer refers to a member of this client; null means the address is not
// blocked.
const std::string* Window::Client::blockedPageKey_(const std::string& url) const {
    if(isBrowserInternalURL(url)) {
        return &internalPageBlockedPageKey_;
    }
    if(globals->config->blockFileScheme && isFileURL(url)) {
        return &fileSchemeBlockedPageKey_;
    }
    return nullptr;
}

void Window::Client::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool, bool) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open) {
        return;
    }
    window_->rootWidget_->controlBar()->setLoading(isLoading);
    window_->updateSecurityStatus_();
}

void Window::Client::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, TransitionType) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open || !frame->IsMain()) {
        return;
    }
    std::string url = frame->GetURL().ToString();
    std::shared_ptr<BrowserArea> browserArea = window_->rootWidget_->browserArea();
    if(readSignedDataURL(url, certificateErrorPageKey_)) {
        browserArea->showError(certificateErrorMessage);
    } else if(readSignedDataURL(url, fileSchemeBlockedPageKey_)) {
        browserArea->showError(fileSchemeBlockedMessage);
    } else if(readSignedDataURL(url, internalPageBlockedPageKey_)) {
        browserArea->showError(internalPageBlockedMessage);
    } else {
        // Any other main-frame page removes the error, including one that OnLoadError showed
        // without loading a page.
        browserArea->clearError();
    }
    browserArea->syncBrowserInputState();
}

// An aborted load is either a refusal of this client, which gets its signed error page, or
// something else, such as a stopped load, which is ignored. Other errors are shown directly.
void Window::Client::OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, ErrorCode errorCode,
                                 const CefString& errorText, const CefString& failedUrl) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open || !frame->IsMain()) {
        return;
    }
    std::string url = failedUrl.ToString();
    // Matches the address that OnCertificateError noted when it let the request be cancelled.
    if(errorCode == ERR_ABORTED && certificateErrorURL_ == url) {
        frame->LoadURL(createSignedDataURL(url, certificateErrorPageKey_));
    } else if(errorCode == ERR_ABORTED) {
        // OnBeforeBrowse leaves no note of its refusal, so the same rules are applied again to
        // find the reason and its key.
        if(const std::string* key = blockedPageKey_(url)) {
            frame->LoadURL(createSignedDataURL(url, *key));
        }
    } else {
        window_->rootWidget_->browserArea()->showError("Loading URL failed due to error: " + errorText.ToString());
        // No signed page is loaded in this case that would bring the address to the bar through
        // OnAddressChange.
        window_->rootWidget_->controlBar()->setAddress(url);
    }
}

void Window::Client::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, const CefString& url) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open) {
        return;
    }
    std::string address = url.ToString();
    window_->rootWidget_->controlBar()->setAddress(errorPagePayload_(address).value_or(address));
    window_->updateSecurityStatus_();
}

// Returning true cancels the navigation. The frame is not looked at, so the rule covers subframes
// too, though OnLoadError makes an error page for the main frame alone.
bool Window::Client::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                    bool, bool) {
    requireOwnBrowser_(browser);
    REQUIRE(request);
    std::string url = request->GetURL().ToString();
    if(isBrowserInternalURL(url)) {
        INFO_LOG("Blocked navigation to the browser's internal page '", addressWithoutUserInfo(url), "'");
        return true;
    }
    return globals->config->blockFileScheme && isFileURL(url);
}

bool Window::Client::OnCertificateError(CefRefPtr<CefBrowser> browser, ErrorCode, const CefString& requestUrl,
                                        CefRefPtr<CefSSLInfo>, CefRefPtr<CefCallback> callback) {
    requireOwnBrowser_(browser);
    std::string url = requestUrl.ToString();
    std::optional<std::string> host = getURLHost(url);
    // The text from getURLHost must equal a configured exception as a whole; "example.com" does
    // not cover "example.com:8443".
    if(host && globals->config->certificateCheckExceptions.count(*host)) {
        REQUIRE(callback);
        callback->Continue();
        return true;
    }
    if(host) {
        INFO_LOG(
            "Invalid certificate for domain '", withoutUserInfo(*host), "', canceling request. ",
            "To add an exception, use the --certificate-check-exceptions command line option."
        );
    }
    // Returning false cancels the request; the noted address lets OnLoadError tell this abort from
    // others.
    certificateErrorURL_ = url;
    return false;
}

void Window::Client::OnFindResult(CefRefPtr<CefBrowser> browser, int identifier, int count, const CefRect&, int,
                                  bool finalUpdate) {
    requireOwnBrowser_(browser);
    // Drops late results of an older search: after identifier 6, one with 5 is ignored, while
    // further results for 6 still count.
    if(window_->state_ != Open || identifier < lastFindID_) {
        return;
    }
    // A count of 0 before the final update says nothing yet, as matches may still turn up; "not
    // found" waits for the final one.
    if(count > 0 || finalUpdate) {
        window_->rootWidget_->controlBar()->setFindResult(count > 0);
    }
    lastFindID_ = identifier;
}

// Outside editable fields Backspace goes back and Shift+Backspace forward. Reacting to the raw
// key-down alone keeps the release from navigating again, and returning true withholds the key
// from the page.
bool Window::Client::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, CefEventHandle, bool*) {
    requireOwnBrowser_(browser);
    if(
        window_->state_ != Open || event.type != KEYEVENT_RAWKEYDOWN
        || event.windows_key_code != BackspaceKeyCode || event.focus_on_editable_field
    ) {
        return false;
    }
    window_->navigate((event.modifiers & EVENTFLAG_SHIFT_DOWN) ? 1 : -1);
    return true;
}

// Returning true replaces the engine's own dialog. Each path must cancel the callback or store it,
// or the page would wait for an answer; modes other than opening files are cancelled.
bool Window::Client::OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString&,
                                  const CefString&, const std::vector<CefString>&, CefRefPtr<CefFileDialogCallback> callback) {
    requireOwnBrowser_(browser);
    REQUIRE(callback);
    if(window_->state_ != Open || (mode != FILE_DIALOG_OPEN && mode != FILE_DIALOG_OPEN_MULTIPLE)) {
        callback->Cancel();
        return true;
    }
    // There is room for one waiting dialog; storing a second callback would lose the first.
    if(window_->fileUploadCallback_) {
        WARNING_LOG("Cannot upload in window ", window_->handle_, " because the window is already in upload mode");
        callback->Cancel();
        return true;
    }
    REQUIRE(window_->eventHandler_);
    if(window_->eventHandler_->onWindowFileUploadRequested(window_->handle_)) {
        // Stays here until uploadFile or cancelFileUpload answers the dialog.
        window_->fileUploadCallback_ = callback;
    } else {
        WARNING_LOG("Cannot upload in window ", window_->handle_, " because the ovra plugin does not allow it");
        callback->Cancel();
    }
    return true;
}

bool Window::Client::OnCursorChange(CefRefPtr<CefBrowser> browser, CefCursorHandle, cef_cursor_type_t type, const CefCursorInfo&) {
    requireOwnBrowser_(browser);
    if(window_->state_ == Open) {
        window_->rootWidget_->browserArea()->setCursor(cursorTypeOf(type));
    }
    return true;
}

void Window::Client::OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>, CefRefPtr<CefContextMenuParams>,
                                         CefRefPtr<CefMenuModel> model) {
    requireOwnBrowser_(browser);
    REQUIRE(model);
    // With an empty model the engine shows no context menu.
    model->Clear();
}

void Window::Client::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
    requireOwnBrowser_(browser);
    if(window_->state_ != Open) {
        return;
    }
    std::string windowTitle = title.ToString();
    std::string bookmarkTitle = windowTitle;
    // An error page can be titled with its own signed address. The window is then called "Error",
    // and the bar gets an empty title so that the data URL does not end up as a bookmark's name.
    if(errorPagePayload_(windowTitle)) {
        windowTitle = "Error";
        bookmarkTitle.clear();
    }
    // A repeated title is not reported: going from one error page to another stays at "Error". The
    // bar is updated regardless.
    if(windowTitle != window_->title_) {
        window_->title_ = windowTitle;
        window_->titleChangeUnfetched_ = true;
        postTask([window = window_]() { window->signalTitleChanged_(); });
    }
    window_->rootWidget_->controlBar()->setPageTitle(bookmarkTitle);
}
