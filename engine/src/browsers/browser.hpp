#pragma once

// One browser: a Chromium page target in a window of its own, attached as a
// flattened session. It turns the host's calls into protocol commands and the
// page's events into the client's callbacks.

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "browsers/browser_context.hpp"
#include "browsers/certificate_errors.hpp"
#include "browsers/page_target.hpp"
#include "browsers/renderer_watch.hpp"
#include "cef/ui_thread.hpp"
#include "cef_browser.hpp"
#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"
#include "frames/frame_decoder.hpp"
#include "frames/frame_source.hpp"
#include "frames/page_zoom.hpp"
#include "page/page_browser.hpp"

namespace engine {

class ChromiumInstance;

class Browser : public PageBrowser, public CefBrowserHost, public FrameSink {
public:
    // A browser living in the Chromium process, with what the engine shares.
    Browser(int id, CefRefPtr<CefClient> client, const CefBrowserSettings& settings, std::shared_ptr<ChromiumInstance> chromium,
            std::weak_ptr<BrowserContext> context);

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
    void rendererHung() override;
    std::shared_ptr<void> frameOwed() override { return watch_->owe(); }
    bool awaitsRendererAnswer() const override { return watch_->awaitsAnswer(); }
    // How many times its page has been opened again.
    int pagesOpenedAgain() const { return reopens_; }

    const std::string& targetId() const { return page_->targetId; }
    // The Chromium process of the browser; null once the engine has ended.
    std::shared_ptr<ChromiumInstance> chromium() const;

    // CefBrowser
    CefRefPtr<CefBrowserHost> GetHost() override { return this; }
    int GetIdentifier() override { return id_; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == static_cast<CefBrowser*>(this); }
    CefRefPtr<CefFrame> GetMainFrame() override;
    CefRefPtr<CefFrame> GetFocusedFrame() override { return GetMainFrame(); }
    bool CanGoBack() override {
        ENGINE_REQUIRE_UI_THREAD();
        return page_->history->canGoBack();
    }
    bool CanGoForward() override {
        ENGINE_REQUIRE_UI_THREAD();
        return page_->history->canGoForward();
    }
    void GoBack() override { goToOffset_(-1); }
    void GoForward() override { goToOffset_(1); }
    void Reload() override;
    void StopLoad() override;
    bool IsLoading() override {
        ENGINE_REQUIRE_UI_THREAD();
        return page_->isLoading;
    }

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
    double GetZoomLevel() override {
        ENGINE_REQUIRE_UI_THREAD();
        return zoom_.level();
    }
    void SetZoomLevel(double zoomLevel) override;
    void Find(const CefString& searchText, bool forward, bool matchCase, bool findNext) override;
    void StopFinding(bool clearSelection) override;
    CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() override {
        ENGINE_REQUIRE_UI_THREAD();
        return page_->securityState.visibleEntry(url_);
    }

    // OnLoadStart of the main frame's committed document.
    void reportLoadStart();
    // For frames: the main frame's address and loading a new one.
    const std::string& url() const { return url_; }
    void loadURL(const std::string& url);
    // The main frame's answer is held as a download for its user.
    void navigationBecameDownload() { page_->navigation.end(); }
    // "cut", "copy" or "paste" on the focused element, as if the user asked.
    void runEditCommand(const std::string& command);
    bool isOpen() const override { return state_ == State::Open; }
    // The main frame, or a sub-frame known by the address it loads.
    CefRefPtr<CefFrame> frameFor(const std::string& frameId, const std::string& url);
    // For the parts of its pages (downloads, dialogs, find, cursor, requests): its client and zoom.
    CefRefPtr<CefClient> client() const override { return client_; }
    double zoomFactor() const override { return zoom_.factor(); }
    FrameShown showFrame(const std::string& png) override;
    const std::string& mainFrameId() const override { return page_->targetId; }

private:
    enum class State { Creating, Open, Closing, Closed };
    using EventHandler = void (*)(Browser& browser, const Json& params);

    // What the engine shares, while it runs.
    std::shared_ptr<BrowserContext> context() const { return context_.lock(); }
    // A page target not created yet.
    std::shared_ptr<PageTarget> newPage_();
    // The watch of the page shown, which ends it when its renderer stops answering.
    std::shared_ptr<RendererWatch> newWatch_();
    // Closes the page shown and shows a new one in a window of its own, which
    // then loads url (none: it stays blank).
    void replacePage_(const std::string& url, bool rendererStopped);

    // A new page target in a window of its own, which then loads url.
    void createPage_(const std::string& url);
    // OnAfterCreated, once.
    void announce_();
    void setUpPage_();
    // The page's renderer crashed: an open browser stays, and its page
    // shows an error until it is reloaded or navigated.
    void onCrashed_();
    // A command of the browser on the page it shows, through the page's channel.
    void send_(const std::string& method, Json params = Json::object(), DevToolsClient::Reply onReply = nullptr);
    // The page's session exists: its channel sends there.
    void openChannel_();
    // Closes the page target in Chromium when called, with the reply to onClosed.
    std::function<void()> closeTarget_(const std::string& targetId, DevToolsClient::Reply onClosed = nullptr);
    void applyViewSize_();
    void closePageOnceDownloadsBegin_(std::chrono::steady_clock::time_point deadline);
    void goToOffset_(int offset);
    // The handlers of the page's events by method.
    static const std::map<std::string, EventHandler>& eventHandlers_();

    // The page may draw something new that its frame source might not send.
    void pictureMayChange_();
    // Decodes the last picture again and paints it.
    void paint_();
    void paint_(const BgraFrame& frame);
    // A frame's new document: the engine's scripts run there, and the history may have grown.
    void onNewDocument_(const std::string& frameId, bool mainFrame);
    void onFrameNavigated_(const Json& frame);
    void onUrlChanged_(const std::string& url);
    void onLoadingStarted_();
    void onLoadingStopped_();
    // OnLoadingStateChange with the page's loading state and history flags.
    void reportLoadingState_();
    // While the page stays shown and stopped, each answer of its history
    // that changes the flags last reported reports the stop again with them.
    void followHistoryOfStop_();
    void onLoadEventFired_();
    void onRequestWillBeSent_(const Json& params);
    void onResponseReceived_(const Json& params);
    void onBindingCalled_(const Json& params);
    void reportTitle_(const std::string& title);
    void reportMissedTitle_();
    void sendMouse_(const std::string& type, const CefMouseEvent& event, Json extra);
    // The reply to input: the frame source's, while the renderer owes it.
    // A wheel, and now and then a move, is handled only with the page's next
    // frame, which a page that lets others go first does not get for a
    // while (measured): owed, but not counted on its own as other input is.
    DevToolsClient::Reply inputReply_(bool handledWithAFrame);
    // The host starts a navigation with the command, owed until it ends,
    // whichever way; refusedOrDone tells from the command's reply whether
    // that has ended it.
    void navigate_(const std::string& method, Json params, bool (*refusedOrDone)(const Json& result, const std::string& error));

    const int id_;
    CefRefPtr<CefClient> client_;
    CefBrowserSettings settings_;
    const std::weak_ptr<ChromiumInstance> chromium_;
    const std::weak_ptr<BrowserContext> context_;
    State state_ = State::Creating;
    bool announced_ = false;
    // Before the page: a new page's frame source is told it.
    bool focused_ = false;
    // The page target shown, with its frame source; replaced whole when the
    // page is opened again. Replies to its commands keep it (see PageChannel).
    std::shared_ptr<PageTarget> page_;
    // Only the browser holds it, so that it calls the browser while it lives.
    std::shared_ptr<RendererWatch> watch_;

    PageZoom zoom_;
    // Every search of the browser takes the next identifier, whatever its page.
    int lastFindIdentifier_ = 0;

    std::string url_;
    // The address a new page of this browser loads: the last one asked for or shown.
    std::string reopenUrl_;
    int reopens_ = 0;
    // The decisions on certificate errors hold for the browser's pages.
    CertificateErrors certificateErrors_;

    IMPLEMENT_REFCOUNTING(Browser);
};

}
