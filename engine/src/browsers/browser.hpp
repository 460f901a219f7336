#pragma once

// One browser: a Chromium page target in a window of its own, attached as a
// flattened session. It turns the host's calls into protocol commands and the
// page's events into the client's callbacks.

#include <map>
#include <memory>
#include <set>
#include <string>

#include "browsers/certificate_errors.hpp"
#include "cef_browser.hpp"
#include "cef_client.hpp"
#include "page/cursor_tracker.hpp"
#include "chromium/devtools_client.hpp"
#include "frames/frame_decoder.hpp"
#include "frames/frame_source.hpp"
#include "page/page_finder.hpp"
#include "frames/page_zoom.hpp"
#include "browsers/page_security_state.hpp"
#include "page/page_clipboard.hpp"
#include "scheme/scheme_gate.hpp"

namespace engine {

class ChromiumInstance;

class Browser : public CefBrowser, public CefBrowserHost, public FrameSink {
public:
    // A browser living in the Chromium process.
    Browser(int id, CefRefPtr<CefClient> client, const CefBrowserSettings& settings, std::shared_ptr<ChromiumInstance> chromium);

    // Creates the page target and announces the browser; attach follows
    // once Chromium has attached the page.
    void create(const std::string& url);
    // The page's session exists (paused at its start): set it up, announce
    // the browser unless it was already, then let the page run.
    void attach(const std::string& sessionId);
    // This browser is a popup whose page already exists.
    void adoptPopup(const std::string& targetId, const std::string& sessionId);
    // A page of this browser opens a popup: the client for it, or null when
    // the life-span handler cancels it.
    CefRefPtr<CefClient> decidePopup(const Json& targetInfo, CefBrowserSettings& settings);
    // The events of this browser's page session.
    void onEvent(const std::string& method, const Json& params);
    // The page or Chromium is gone: OnBeforeClose, once.
    void onGone();
    // The page has never drawn: its address is opened again in a new page
    // (its history is lost), at most a few times; whether it is.
    bool reopenUndrawnPage();
    bool pageNeverDrew() override { return reopenUndrawnPage(); }
    // How many times its page has been opened again.
    int pagesOpenedAgain() const { return reopens_; }

    const std::string& targetId() const { return targetId_; }
    // The size Chromium draws the page at.
    int viewWidth() const { return viewWidth_; }
    int viewHeight() const { return viewHeight_; }
    // The Chromium process of the browser; null once the engine has ended.
    std::shared_ptr<ChromiumInstance> chromium() const;

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    int GetIdentifier() override { return id_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == static_cast<CefBrowser*>(this); }
    CefRefPtr<CefFrame> GetMainFrame() override;
    CefRefPtr<CefFrame> GetFocusedFrame() override { return GetMainFrame(); }
    bool CanGoBack() override { return canGoBack_; }
    bool CanGoForward() override { return canGoForward_; }
    void GoBack() override { goToOffset_(-1); }
    void GoForward() override { goToOffset_(1); }
    void Reload() override;
    void StopLoad() override;
    bool IsLoading() override { return isLoading_; }

    // CefBrowserHost
    CefRefPtr<CefBrowser> GetBrowser() override { return this; }
    void CloseBrowser(bool forceClose) override;
    void WasResized() override;
    void Invalidate(PaintElementType type) override;
    void SetFocus(bool focus) override;
    void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) override;
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override;
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override;
    void SendKeyEvent(const CefKeyEvent& event) override;
    double GetZoomLevel() override { return zoom_.level(); }
    void SetZoomLevel(double zoomLevel) override;
    void Find(const CefString& searchText, bool forward, bool matchCase, bool findNext) override;
    void StopFinding(bool clearSelection) override;
    CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() override { return securityState_.visibleEntry(url_); }

    // For frames: the main frame's address and loading a new one.
    const std::string& url() const { return url_; }
    void loadURL(const std::string& url);
    // "cut", "copy" or "paste" on the focused element, as if the user asked.
    void runEditCommand(const std::string& command);
    bool isOpen() const override { return state_ == State::Open; }
    // For the browser's parts (downloads, dialogs, find, cursor): its client,
    // its zoom and commands on its page, dropped once the browser has closed.
    CefRefPtr<CefClient> client() const { return client_; }
    double zoomFactor() const { return zoom_.factor(); }
    void command(const std::string& method, Json params, DevToolsClient::Reply onReply = nullptr) override {
        send_(method, std::move(params), std::move(onReply));
    }
    FrameShown showFrame(const std::string& png) override;

private:
    enum class State { Creating, Open, Closing, Closed };

    // A new page target in a window of its own, which then loads url.
    void createPage_(const std::string& url);
    // OnAfterCreated, once.
    void announce_();
    void setUpPage_();
    void send_(const std::string& method, Json params = Json::object(), DevToolsClient::Reply onReply = nullptr);
    PageSend pageSend_();
    void applyViewSize_();
    void goToOffset_(int offset);
    void refreshHistory_(std::function<void()> then);

    // The page may draw something new that its frame source might not send.
    void pictureMayChange_();
    // Decodes the last picture again and paints it.
    void paint_();
    void paint_(const BgraFrame& frame);
    void onFrameNavigated_(const Json& frame);
    void onUrlChanged_(const std::string& url);
    void onLoadingStarted_();
    void onLoadingStopped_();
    void onRequestWillBeSent_(const Json& params);
    void onLoadingFailed_(const Json& params);
    void onRequestPaused_(const Json& params);
    void onResponsePaused_(const Json& params);
    // A main-frame document answered with an error status fails when its body is empty.
    void failIfWithoutBody_(const std::string& requestId, const std::string& networkId);
    // Asks the request handler whether the navigation of the frame to url is cancelled.
    bool cancelsNavigation_(CefRefPtr<CefFrame> frame, const std::string& url, const std::string& method, bool isRedirect);
    // An address that the interception will not pause asks the handler before
    // it is navigated to; a refusal ends as an aborted load.
    bool refusedBeforeNavigating_(const std::string& url);
    void serveOwnScheme_(const Json& params, CefRefPtr<CefFrame> frame);
    void onBindingCalled_(const Json& params);
    void reportTitle_(const std::string& title);
    void reportMissedTitle_();
    void sendMouse_(const std::string& type, const CefMouseEvent& event, Json extra);

    CefRefPtr<CefFrame> frameFor_(const std::string& frameId, const std::string& url);

    const int id_;
    CefRefPtr<CefClient> client_;
    CefBrowserSettings settings_;
    const std::weak_ptr<ChromiumInstance> chromium_;
    State state_ = State::Creating;
    bool announced_ = false;
    bool setUpDone_ = false;
    std::string pendingUrl_;
    Json lastWindowOpen_ = Json::object();
    std::string targetId_;
    std::string sessionId_;

    int viewWidth_ = 0;
    int viewHeight_ = 0;
    // The last picture painted, as Chromium sent it, and the view size it was
    // fitted to: no decoded copy is kept (4096x4096 pixels are 64 MiB).
    std::string lastPicture_;
    int lastPictureWidth_ = 0;
    int lastPictureHeight_ = 0;
    PageZoom zoom_;
    PageFinder finder_{*this};
    CursorTracker cursor_{*this};
    // Where the page's frames come from, of the engine's one kind.
    const std::unique_ptr<FrameSource> frames_;
    bool editableFocused_ = false;

    std::string url_;
    // The address a new page of this browser loads: the last one asked for or shown.
    std::string reopenUrl_;
    int reopens_ = 0;
    std::string title_;
    bool titleReported_ = false;
    bool isLoading_ = false;
    bool canGoBack_ = false;
    bool canGoForward_ = false;
    int httpStatus_ = 0;
    // Document requests of the main frame by request id: their addresses.
    std::map<std::string, std::string> documentRequests_;
    // Those among them that failed as error statuses without a body.
    std::set<std::string> emptyErrorAnswers_;
    PageSecurityState securityState_;
    CertificateErrors certificateErrors_;
    SchemeGate schemeGate_;
    PageClipboard clipboard_;

    IMPLEMENT_REFCOUNTING(Browser);
};

}
