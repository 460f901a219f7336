#include "browsers/browser.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <cstring>

#include "chromium/chromium_instance.hpp"
#include "cef_task.hpp"
#include "page/download_tracker.hpp"
#include "browsers/frame.hpp"
#include "chromium/engine_log.hpp"
#include "page/file_dialog.hpp"
#include "page/input_events.hpp"
#include "page/isolated_script.hpp"
#include "browsers/navigation_address.hpp"
#include "scheme/own_schemes.hpp"
#include "scheme/resource_request_hook.hpp"

namespace engine {

namespace {

// How long a closing browser waits for Chromium to confirm before it is let go.
constexpr int64_t CloseWaitMs = 3000;
// How often a page that never draws is opened again in a new one.
constexpr int MaxReopens = 2;

// Whether a navigation's reply says it was refused; its end comes later.
bool refused(const Json&, const std::string& error) {
    return !error.empty();
}

// The longest title that leaves Chromium, in bytes of UTF-8: more than the
// host's window can show. A longer one is cut in the engine's world.
constexpr size_t LongestTitleBytes = 4096;
// Where a missed title is read.
const char* const TitleWorld = "wandelcroft-title";
// The errors of a page ended for not responding, and of one whose renderer crashed.
const char* const RendererEndedText = "the page stopped responding and was ended; reload it to open it again";
const char* const RendererCrashedText = "the page crashed; reload it to open it again";

// The text cut to at most maxBytes of UTF-8, never within a character.
std::string utf8Prefix(const std::string& text, size_t maxBytes) {
    if(text.size() <= maxBytes) {
        return text;
    }
    size_t end = maxBytes;
    while(end > 0 && ((unsigned char)text[end] & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Reports the main frame's title (on every change) and whether the focused
// element takes text, through the engine's binding; from the start, or at
// once when it comes after the title or the whole document was parsed (the
// script runs when the engine has made its world, not before the page's own).
const std::string PageScript = R"JS(
  if (window !== window.top) return;
  let lastTitle = null;
  const title = () => {
    const now = )JS" + cutText("document.title", LongestTitleBytes) + R"JS(;
    if (now !== lastTitle) { lastTitle = now; report('title', now); }
  };
  new MutationObserver(title).observe(document, {subtree: true, childList: true, characterData: true});
  document.addEventListener('DOMContentLoaded', title);
  const textTypes = ['', 'text', 'search', 'url', 'tel', 'email', 'password', 'number', 'date', 'datetime-local', 'month', 'time', 'week'];
  const editable = () => {
    const e = document.activeElement;
    if (!e) return false;
    if (e.isContentEditable || e.tagName === 'TEXTAREA') return true;
    return e.tagName === 'INPUT' && textTypes.includes((e.getAttribute('type') || '').toLowerCase());
  };
  let lastEditable = false;
  const focus = () => {
    const now = editable();
    if (now !== lastEditable) { lastEditable = now; report('editable', now); }
  };
  addEventListener('focusin', focus, true);
  addEventListener('focusout', () => setTimeout(focus, 0), true);
  if (document.readyState !== 'loading') { title(); focus(); } else if (document.title) { title(); }
)JS";

const IsolatedScript EngineScript("wandelcroft-page", PageScript, "__wandelcroftEngine");

// The own schemes' script, out of the page's reach; none without own schemes.
std::optional<IsolatedScript> ownSchemesScript(const OwnSchemes& schemes) {
    std::string script = schemes.pageScript();
    return script.empty() ? std::nullopt : std::optional<IsolatedScript>(std::in_place, OwnSchemes::PageScriptWorld, script);
}

Json colorOf(cef_color_t argb) {
    return {{"r", (argb >> 16) & 0xFF}, {"g", (argb >> 8) & 0xFF}, {"b", argb & 0xFF}, {"a", ((argb >> 24) & 0xFF) / 255.0}};
}

}

PageTarget::PageTarget(Browser& browser, PageChannel channel, OwnSchemes& schemes, DownloadTracker& downloads,
                       std::unique_ptr<FrameSource> frameSource)
    : channel(channel), history(std::make_shared<PageHistory>(channel)), finder(browser, channel), cursor(browser, channel),
      interception(browser, channel, schemes, downloads), clipboard(channel), frames(std::move(frameSource)) {}

Browser::Browser(int id, CefRefPtr<CefClient> client, const CefBrowserSettings& settings, std::shared_ptr<ChromiumInstance> chromium,
                 std::weak_ptr<BrowserContext> context)
    : id_(id), client_(std::move(client)), settings_(settings), chromium_(chromium), context_(std::move(context)), page_(newPage_()),
      watch_(newWatch_()) {}

std::shared_ptr<PageTarget> Browser::newPage_() {
    PageChannel channel;
    auto page = std::make_shared<PageTarget>(*this, channel, context()->schemes, context()->downloads,
                                             chromium_.lock()->makeFrameSource(*this, channel));
    channel.ownedBy(page);
    page->frames->focusChanged(focused_);
    return page;
}

std::shared_ptr<RendererWatch> Browser::newWatch_() {
    std::shared_ptr<ChromiumInstance> chromium = chromium_.lock();
    std::weak_ptr<DevToolsClient> client = chromium->weakClient();
    auto askChromium = [client](DevToolsClient::Reply onReply) {
        if(std::shared_ptr<DevToolsClient> sender = client.lock()) {
            sender->send("Browser.getVersion", Json::object(), "", std::move(onReply));
        }
    };
    auto watch = std::make_shared<RendererWatch>(page_->channel, askChromium, chromium->pageHungAfter(), [this]() { rendererHung(); });
    std::weak_ptr<PageTarget> page = page_;
    watch->whenAnswered([page]() {
        if(std::shared_ptr<PageTarget> answered = page.lock()) {
            answered->frames->rendererAnswered();
        }
    });
    return watch;
}

std::shared_ptr<ChromiumInstance> Browser::chromium() const {
    // Only while the engine runs: a later engine's process is never this one's.
    return !context_.expired() ? chromium_.lock() : nullptr;
}

void Browser::create(const std::string& url) {
    // The new window shows the blank page until the first address commits.
    url_ = "about:blank";
    createPage_(url);
    // Announced at once, as the page may take long to come: the host can
    // close a browser whose page does not exist yet.
    CefRefPtr<Browser> self = this;
    CefPostTask(TID_UI, [self]() {
        if(self->state_ != State::Closed) {
            self->announce_();
        }
    });
}

void Browser::createPage_(const std::string& url) {
    page_->pendingUrl = url;
    if(!url.empty()) {
        reopenUrl_ = url;
    }
    CefRefPtr<Browser> self = this;
    Json params = {{"url", "about:blank"}, {"newWindow", true}};
    page_->frames->addTargetParams(params);
    chromium()->client().send("Target.createTarget", std::move(params), "", [self, page = page_](const Json& result, const std::string& error) {
        if(!error.empty()) {
            ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating a browser failed: " << error);
            self->onGone();
            return;
        }
        page->targetId = result.value("targetId", "");
        std::shared_ptr<ChromiumInstance> chromium = self->chromium();
        if(!chromium) {
            return;
        }
        if(self->state_ == State::Creating && page == self->page_) {
            chromium->claimTarget(page->targetId, self.get());
        } else {
            chromium->discardTarget(page->targetId);
        }
    });
}

void Browser::announce_() {
    if(announced_) {
        return;
    }
    announced_ = true;
    if(CefRefPtr<CefLifeSpanHandler> handler = client_->GetLifeSpanHandler()) {
        handler->OnAfterCreated(this);
    }
}

void Browser::adoptPopup(const std::string& targetId, const std::string& sessionId) {
    page_->targetId = targetId;
    attach(sessionId);
}

void Browser::attach(const std::string& sessionId) {
    if(state_ != State::Creating) {
        return;
    }
    page_->sessionId = sessionId;
    chromium()->attachSession(sessionId, this);
    openChannel_();
    state_ = State::Open;
    setUpPage_();
    announce_();
    // The page waits (paused at its start) until the set-up has been answered:
    // navigating earlier loses the page's events and scripts now and then (measured).
    CefRefPtr<Browser> self = this;
    send_("Runtime.runIfWaitingForDebugger", Json::object(), [self, page = page_](const Json&, const std::string&) {
        page->setUpDone = true;
        if(self->state_ != State::Open || page != self->page_) {
            return;
        }
        self->watch_->setWatching(true);
        page->frames->pageRuns();
        if(!page->pendingUrl.empty()) {
            self->loadURL(std::exchange(page->pendingUrl, ""));
        }
    });
}

void Browser::setUpPage_() {
    // Not Runtime.enable: it sends every console call and exception of the page.
    send_("Page.enable");
    send_("Network.enable");
    EngineScript.setUp(page_->channel);
    page_->cursor.setUp();
    // No focus emulation: with it, renderers crash now and then (measured).
    cef_color_t background = settings_.background_color != 0 ? settings_.background_color : context()->defaultBackground;
    if(background != 0) {
        send_("Emulation.setDefaultBackgroundColorOverride", {{"color", colorOf(background)}});
    }
    send_("Security.enable");
    send_("Security.setOverrideCertificateErrors", {{"override", true}});
    // Every request, so that an authentication challenge of any of them is
    // answered and the own scheme's addresses are served; documents' answers
    // too, so that the handler sees redirects that Chromium would not pause.
    Json patterns = Json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}},
                                 {{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Response"}}});
    send_("Fetch.enable", {{"patterns", std::move(patterns)}, {"handleAuthRequests", true}});
    if(std::optional<IsolatedScript> script = ownSchemesScript(context()->schemes)) {
        script->setUp(page_->channel);
    }
    page_->clipboard.setUp(chromium()->run());
    applyViewSize_();
    page_->frames->pageSetUp();
    send_("Page.setInterceptFileChooserDialog", {{"enabled", true}});
}

void Browser::send_(const std::string& method, Json params, DevToolsClient::Reply onReply) {
    page_->channel.send(method, std::move(params), std::move(onReply));
}

void Browser::openChannel_() {
    // In this process's session of the page, while the engine runs; once its
    // client or the engine has gone, a reply comes with an error, later, as
    // on a closed channel.
    std::weak_ptr<BrowserContext> context = context_;
    std::weak_ptr<DevToolsClient> client = chromium()->weakClient();
    std::string sessionId = page_->sessionId;
    auto send = [context, client, sessionId](const std::string& method, Json params, DevToolsClient::Reply onReply, size_t longestString) {
        std::shared_ptr<DevToolsClient> sender = client.lock();
        if(sender && !context.expired()) {
            sender->send(method, std::move(params), sessionId, std::move(onReply), longestString);
        } else if(onReply) {
            CefPostTask(TID_UI, [onReply = std::move(onReply), method]() { onReply(Json::object(), method + ": the engine has ended"); });
        }
    };
    auto forget = [client, sessionId](const std::string& method) {
        if(std::shared_ptr<DevToolsClient> sender = client.lock()) {
            sender->forget(sessionId, method);
        }
    };
    page_->channel.open(send, forget);
}

CefRefPtr<CefFrame> Browser::GetMainFrame() {
    ENGINE_REQUIRE_UI_THREAD();
    return new Frame(this, true, "");
}

CefRefPtr<CefFrame> Browser::frameFor(const std::string& frameId, const std::string& url) {
    return frameId == page_->targetId ? GetMainFrame() : CefRefPtr<CefFrame>(new Frame(this, false, url));
}

void Browser::loadURL(const std::string& shownUrl) {
    if(state_ == State::Creating || !page_->setUpDone) {
        page_->pendingUrl = shownUrl;
        return;
    }
    std::shared_ptr<BrowserContext> context = this->context();
    if(!context) {
        return;
    }
    reopenUrl_ = shownUrl;
    std::string url = context->schemes.engineUrl(normalizedAddress(shownUrl));
    if(page_->interception.refusedBeforeNavigating(url)) {
        return;
    }
    page_->interception.hostNavigates(url);
    // The reply comes once the navigation commits or ends otherwise, as
    // late as the server answers. It tells what ends with it: a refusal,
    // an error (an external protocol's address, javascript:, a download, an
    // answer without content), or a move within the page (no loader).
    navigate_("Page.navigate", {{"url", url}}, [](const Json& result, const std::string& error) {
        if(!error.empty()) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Navigation refused: " << error);
        }
        return !error.empty() || result.contains("errorText") || !result.contains("loaderId");
    });
}

void Browser::runEditCommand(const std::string& command) {
    // The page may not use the clipboard itself; the editing command of a key does.
    const char letter = command == "cut" ? 'X' : command == "copy" ? 'C' : 'V';
    if(letter == 'V') {
        page_->clipboard.beforePaste(page_->targetId);
    } else {
        page_->clipboard.beforeCopy();
    }
    Json key = {{"modifiers", 2}, {"windowsVirtualKeyCode", (int)letter}, {"key", std::string(1, (char)(letter + 32))},
                {"code", std::string("Key") + letter}};
    Json down = key;
    down["type"] = "rawKeyDown";
    down["commands"] = Json::array({command});
    key["type"] = "keyUp";
    page_->clipboard.whenWritten([page = page_->channel, down, key]() {
        page.send("Input.dispatchKeyEvent", down);
        page.send("Input.dispatchKeyEvent", key);
    });
}

void Browser::Reload() {
    ENGINE_REQUIRE_UI_THREAD();
    if(page_->replacesEndedPage) {
        loadURL(url_);
        return;
    }
    if(std::shared_ptr<BrowserContext> context = this->context()) {
        page_->interception.hostNavigates(context->schemes.engineUrl(url_));
    }
    navigate_("Page.reload", Json::object(), refused);
}

// The main frame's stop of loading that follows ends the navigation begun.
// Refused while a navigation waits on a renderer that has stopped
// (measured): what is owed then stays owed.
void Browser::StopLoad() {
    ENGINE_REQUIRE_UI_THREAD();
    send_("Page.stopLoading");
}

void Browser::goToOffset_(int offset) {
    ENGINE_REQUIRE_UI_THREAD();
    CefRefPtr<Browser> self = this;
    page_->history->goToOffset(offset, [self, page = page_](int entryId, const std::string& url) {
        if(page != self->page_) {
            return;
        }
        page->interception.hostNavigates(url);
        self->navigate_("Page.navigateToHistoryEntry", {{"entryId", entryId}}, refused);
    });
}

void Browser::CloseBrowser(bool) {
    ENGINE_REQUIRE_UI_THREAD();
    CefRefPtr<Browser> self = this;
    if(state_ == State::Creating) {
        // Cancelled: its page is closed whenever it comes, not waited for.
        state_ = State::Closing;
        if(std::shared_ptr<ChromiumInstance> chromium = this->chromium(); chromium && !page_->targetId.empty()) {
            chromium->discardTarget(page_->targetId);
        }
        CefPostTask(TID_UI, [self]() { self->onGone(); });
        return;
    }
    if(state_ != State::Open) {
        return;
    }
    state_ = State::Closing;
    closePageOnceDownloadsBegin_(std::chrono::steady_clock::now() + std::chrono::milliseconds(CloseWaitMs));
}

// A download that the page's client let go is begun unannounced when the page
// closes meanwhile, and could not be cancelled: the page waits until Chromium
// has begun its downloads, or until the deadline.
void Browser::closePageOnceDownloadsBegin_(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<ChromiumInstance> chromium = this->chromium();
    std::shared_ptr<BrowserContext> context = this->context();
    CefRefPtr<Browser> self = this;
    if(state_ != State::Closing || !chromium || !context) {
        onGone();
        return;
    }
    if(context->downloads.isLettingGo(this) && std::chrono::steady_clock::now() < deadline) {
        CefPostDelayedTask(TID_UI, [self, deadline]() { self->closePageOnceDownloadsBegin_(deadline); }, 20);
        return;
    }
    page_->frames->closePage(closeTarget_(page_->targetId, [self](const Json&, const std::string&) { self->onGone(); }), false);
    // A busy Chromium may answer late; the browser is let go all the same.
    CefPostDelayedTask(TID_UI, [self]() { self->onGone(); }, CloseWaitMs);
}

void Browser::onGone() {
    if(state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
    page_->channel.close();
    page_->history->pageGone();
    page_->frames->pageGone();
    CefRefPtr<Browser> self = this;
    if(std::shared_ptr<ChromiumInstance> chromium = this->chromium()) {
        chromium->forgetBrowser(this);
    }
    // Even a browser that never came up was announced first.
    announce_();
    if(CefRefPtr<CefLifeSpanHandler> handler = client_->GetLifeSpanHandler()) {
        handler->OnBeforeClose(this);
    }
    client_ = nullptr;
}

// As a desktop browser ends a page that stays unresponsive, whatever it is
// doing: its target is closed (Page.crash is refused while a navigation is
// pending, and its renderer may be its popup's too), and a blank page shows
// the error until its user reloads it. A renderer that holds its process's
// frame holds every page of the process meanwhile.
void Browser::rendererHung() {
    if(state_ != State::Open || !chromium()) {
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " has stopped responding; ending it");
    replacePage_("", true);
    page_->replacesEndedPage = true;
    reportLoadingState_();
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadError(this, GetMainFrame(), ERR_FAILED, RendererEndedText, url_);
    }
}

// As in a desktop browser, a crashed page's window stays, with an error,
// until the page is reloaded or navigated.
void Browser::onCrashed_() {
    if(state_ == State::Closing) {
        return;
    }
    if(state_ != State::Open) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " crashed before it opened");
        page_->frames->closePage(closeTarget_(page_->targetId), false);
        onGone();
        return;
    }
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " crashed");
    // A crashed page answers no question until its next document, and its
    // navigation has ended with it.
    watch_->setWatching(false);
    page_->navigation.end();
    if(std::exchange(page_->isLoading, false)) {
        reportLoadingState_();
    }
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadError(this, GetMainFrame(), ERR_FAILED, RendererCrashedText, url_);
    }
}

bool Browser::reopenUndrawnPage() {
    if(state_ != State::Open || !chromium()) {
        return false;
    }
    if(reopens_ == MaxReopens) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "The page of browser " << id_ << " still draws nothing; leaving it");
        return false;
    }
    ++reopens_;
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " draws nothing; opening " << reopenUrl_ << " in a new page");
    replacePage_(reopenUrl_, false);
    return true;
}

void Browser::replacePage_(const std::string& url, bool rendererStopped) {
    page_->frames->closePage(closeTarget_(page_->targetId), rendererStopped);
    page_->channel.close();
    page_->history->pageGone();
    chromium()->detachSession(page_->sessionId);
    context()->downloads.dropHeld(this);
    state_ = State::Creating;
    // Nothing of the old page carries over: the new one gets the view's size,
    // shows its first picture, loads and is searched afresh.
    page_ = newPage_();
    watch_ = newWatch_();
    createPage_(url);
}

std::function<void()> Browser::closeTarget_(const std::string& targetId, DevToolsClient::Reply onClosed) {
    CefRefPtr<Browser> self = this;
    return [self, targetId, onClosed = std::move(onClosed)]() {
        if(std::shared_ptr<ChromiumInstance> chromium = self->chromium()) {
            chromium->client().send("Target.closeTarget", {{"targetId", targetId}}, "", onClosed);
        }
    };
}

void Browser::applyViewSize_() {
    CefRefPtr<CefRenderHandler> handler = client_->GetRenderHandler();
    CefRect rect;
    handler->GetViewRect(this, rect);
    int width = std::clamp(rect.width, 1, 16384);
    int height = std::clamp(rect.height, 1, 16384);
    if(width == page_->viewWidth && height == page_->viewHeight) {
        return;
    }
    page_->viewWidth = width;
    page_->viewHeight = height;
    send_("Emulation.setDeviceMetricsOverride", zoom_.deviceMetrics(width, height));
    page_->frames->viewResized(width, height);
}

void Browser::WasResized() {
    ENGINE_REQUIRE_UI_THREAD();
    if(state_ == State::Open) {
        applyViewSize_();
    }
}

void Browser::Invalidate(PaintElementType type) {
    ENGINE_REQUIRE_UI_THREAD();
    if(type != PET_VIEW || state_ != State::Open) {
        return;
    }
    if(page_->lastPicture.empty()) {
        page_->frames->noPictureYet();
        return;
    }
    CefRefPtr<Browser> self = this;
    CefPostTask(TID_UI, [self]() { self->paint_(); });
}

void Browser::SetZoomLevel(double zoomLevel) {
    ENGINE_REQUIRE_UI_THREAD();
    if(!zoom_.setLevel(zoomLevel) || state_ != State::Open) {
        return;
    }
    page_->viewWidth = 0;  // the same view size under new metrics
    applyViewSize_();
    page_->frames->zoomChanged();
}

void Browser::Find(const CefString& searchText, bool forward, bool matchCase, bool findNext) {
    ENGINE_REQUIRE_UI_THREAD();
    if(state_ == State::Open) {
        page_->finder.find(page_->targetId, ++lastFindIdentifier_, searchText.ToString(), forward, matchCase, findNext);
    }
}

void Browser::StopFinding(bool clearSelection) {
    ENGINE_REQUIRE_UI_THREAD();
    if(state_ == State::Open) {
        page_->finder.stop(page_->targetId, clearSelection);
    }
}

void Browser::SetFocus(bool focus) {
    ENGINE_REQUIRE_UI_THREAD();
    focused_ = focus;
    page_->frames->focusChanged(focus);
}

void Browser::sendMouse_(const std::string& type, const CefMouseEvent& event, Json extra) {
    Json params = {{"type", type}, {"x", zoom_.toPage(event.x)}, {"y", zoom_.toPage(event.y)}, {"modifiers", protocolModifiers(event.modifiers)}};
    params.update(extra);
    // The watch's question would end a drag of the user's (measured).
    if(auto buttons = params.find("buttons"); buttons != params.end()) {
        watch_->setButtonsHeld(buttons->get<int>() != 0);
    }
    send_("Input.dispatchMouseEvent", std::move(params), inputReply_(type == "mouseMoved" || type == "mouseWheel"));
    pictureMayChange_();
}

void Browser::navigate_(const std::string& method, Json params, bool (*refusedOrDone)(const Json& result, const std::string& error)) {
    int navigation = page_->navigation.begin(watch_->owe());
    send_(method, std::move(params), [page = page_, navigation, refusedOrDone](const Json& result, const std::string& error) {
        if(refusedOrDone(result, error)) {
            page->navigation.endedByReply(navigation);
        } else {
            page->navigation.takenOnByReply(navigation);
        }
    });
}

DevToolsClient::Reply Browser::inputReply_(bool handledWithAFrame) {
    RendererWatch::Debt debt = handledWithAFrame ? watch_->owe() : watch_->oweInput();
    return [handled = page_->frames->inputSent(), debt](const Json& result, const std::string& error) {
        if(handled) {
            handled(result, error);
        }
    };
}

void Browser::SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) {
    ENGINE_REQUIRE_UI_THREAD();
    sendMouse_(mouseUp ? "mouseReleased" : "mousePressed", event, mouseClickParams(event, type, mouseUp, clickCount));
}

void Browser::SendMouseMoveEvent(const CefMouseEvent& event, bool) {
    ENGINE_REQUIRE_UI_THREAD();
    sendMouse_("mouseMoved", event, mouseMoveParams(event));
}

void Browser::SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) {
    ENGINE_REQUIRE_UI_THREAD();
    sendMouse_("mouseWheel", event, mouseWheelParams(deltaX, deltaY));
}

void Browser::SendKeyEvent(const CefKeyEvent& event) {
    ENGINE_REQUIRE_UI_THREAD();
    if(state_ != State::Open) {
        return;
    }
    CefKeyEvent seen = event;
    seen.focus_on_editable_field = page_->editableFocused ? 1 : 0;
    if(CefRefPtr<CefKeyboardHandler> handler = client_->GetKeyboardHandler()) {
        bool isShortcut = false;
        if(handler->OnPreKeyEvent(this, seen, nullptr, &isShortcut)) {
            return;
        }
    }
    std::string clipboardCommand = clipboardCommandOf(event);
    if(clipboardCommand == "paste") {
        page_->clipboard.beforePaste(page_->targetId);
    } else if(clipboardCommand == "copy") {
        page_->clipboard.beforeCopy();
    }
    Json params = keyEventParams(event);
    CefRefPtr<Browser> self = this;
    page_->clipboard.whenWritten([self, page = page_, params]() {
        if(page != self->page_) {
            return;
        }
        self->send_("Input.dispatchKeyEvent", params, self->inputReply_(false));
        self->pictureMayChange_();
    });
}

void Browser::onEvent(const std::string& method, const Json& params) {
    if(state_ == State::Closed) {
        return;
    }
    if(method == "Runtime.bindingCalled" && !page_->bindingCalls.admits(std::chrono::steady_clock::now())) {
        return;
    }
    if(page_->clipboard.onEvent(method, params)) {
        return;
    }
    // The finder, the cursor and the frame source see every event.
    page_->finder.onEvent(method, params);
    page_->cursor.onEvent(method, params);
    page_->frames->onEvent(method, params);
    const std::map<std::string, EventHandler>& handlers = eventHandlers_();
    if(auto handler = handlers.find(method); handler != handlers.end()) {
        handler->second(*this, params);
    }
}

const std::map<std::string, Browser::EventHandler>& Browser::eventHandlers_() {
    static const std::map<std::string, EventHandler> handlers = {
        {"Page.frameStartedLoading", [](Browser& b, const Json& params) {
            if(params.value("frameId", "") == b.page_->targetId) {
                b.onLoadingStarted_();
            }
        }},
        {"Page.frameNavigated", [](Browser& b, const Json& params) { b.onFrameNavigated_(params.at("frame")); }},
        {"Page.navigatedWithinDocument", [](Browser& b, const Json& params) {
            b.page_->history->navigatedWithinDocument(params.value("navigationType", ""));
            if(params.value("frameId", "") == b.page_->targetId) {
                b.onUrlChanged_(params.value("url", ""));
            }
        }},
        {"Page.loadEventFired", [](Browser& b, const Json&) { b.onLoadEventFired_(); }},
        {"Page.frameStartedNavigating", [](Browser& b, const Json& params) {
            if(params.value("frameId", "") == b.page_->targetId) {
                b.page_->navigation.mainFrameStartedNavigating();
            }
        }},
        {"Page.frameStoppedLoading", [](Browser& b, const Json& params) {
            if(params.value("frameId", "") == b.page_->targetId) {
                b.page_->navigation.mainFrameStoppedLoading();
                b.onLoadingStopped_();
            }
        }},
        {"Network.requestWillBeSent", [](Browser& b, const Json& params) { b.onRequestWillBeSent_(params); }},
        {"Network.responseReceived", [](Browser& b, const Json& params) { b.onResponseReceived_(params); }},
        {"Network.loadingFailed", [](Browser& b, const Json& params) {
            b.certificateErrors_.onRequestEnded(params);
            b.page_->interception.onLoadingFailed(params);
        }},
        {"Network.loadingFinished", [](Browser& b, const Json& params) {
            b.certificateErrors_.onRequestEnded(params);
            b.page_->interception.onLoadingFinished(params);
        }},
        {"Network.dataReceived", [](Browser& b, const Json& params) { b.page_->interception.onDataReceived(params); }},
        {"Fetch.requestPaused", [](Browser& b, const Json& params) { b.page_->interception.onRequestPaused(params); }},
        {"Fetch.authRequired", [](Browser& b, const Json& params) {
            // No prompt: the page shows the server's answer.
            b.send_("Fetch.continueWithAuth",
                    {{"requestId", params.value("requestId", "")}, {"authChallengeResponse", {{"response", "CancelAuth"}}}});
        }},
        {"Security.certificateError", [](Browser& b, const Json& params) {
            b.certificateErrors_.onCertificateError(params, &b, b.client_->GetRequestHandler(), b.page_->channel);
        }},
        {"Runtime.bindingCalled", [](Browser& b, const Json& params) { b.onBindingCalled_(params); }},
        {"Page.javascriptDialogOpening", [](Browser& b, const Json& params) {
            std::string type = params.value("type", "");
            b.send_("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}});
        }},
        {"Page.downloadWillBegin", [](Browser& b, const Json& params) { b.context()->downloads.onDownloadWillBegin(&b, b.client_, params); }},
        {"Page.frameAttached", [](Browser& b, const Json& params) { b.context()->downloads.onFrameAttached(&b, b.client_, params); }},
        {"Page.frameDetached", [](Browser& b, const Json& params) { b.context()->downloads.onFrameDetached(params); }},
        {"Page.fileChooserOpened", [](Browser& b, const Json& params) { openFileDialog(&b, b.client_, b.page_->channel, params); }},
        {"Page.windowOpen", [](Browser& b, const Json& params) { b.page_->lastWindowOpen = params; }},
        {"Inspector.targetCrashed", [](Browser& b, const Json&) { b.onCrashed_(); }},
    };
    return handlers;
}

CefRefPtr<CefClient> Browser::decidePopup(const Json& targetInfo, CefBrowserSettings& settings) {
    CefRefPtr<CefLifeSpanHandler> handler = state_ == State::Open ? client_->GetLifeSpanHandler() : nullptr;
    if(!handler) {
        return nullptr;
    }
    const Json& windowOpen = page_->lastWindowOpen;
    std::string url = context()->schemes.shownUrl(windowOpen.value("url", targetInfo.value("url", "")));
    CefPopupFeatures features;
    features.isPopup = 1;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client = client_;
    settings = settings_;
    CefRefPtr<CefDictionaryValue> extraInfo;
    bool noJavascriptAccess = false;
    bool cancel = handler->OnBeforePopup(this, GetMainFrame(), url, windowOpen.value("windowName", ""), WOD_NEW_POPUP,
                                         windowOpen.value("userGesture", false), features, windowInfo, client, settings,
                                         extraInfo, &noJavascriptAccess);
    page_->lastWindowOpen = Json::object();
    return cancel || !client || !client->GetRenderHandler() ? nullptr : client;
}

void Browser::pictureMayChange_() {
    if(state_ == State::Open) {
        page_->frames->pictureMayChange();
    }
}

Browser::FrameShown Browser::showFrame(const std::string& png) {
    BgraFrame& frame = uiThreadFrame();
    if(!decodePngFrame(png, frame)) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Dropping a frame that is not a PNG image");
        return FrameShown::Unchanged;
    }
    PageTarget& page = *page_;
    zoom_.fitFrame(frame, page.viewWidth, page.viewHeight);
    // Frames of an older size are on their way out.
    if(frame.width != page.viewWidth || frame.height != page.viewHeight) {
        return FrameShown::OfAnotherSize;
    }
    // The same picture fitted to the same size gives the same pixels.
    if(png == page.lastPicture && frame.width == page.lastPictureWidth && frame.height == page.lastPictureHeight) {
        return FrameShown::Unchanged;
    }
    page.lastPicture = png;
    page.lastPictureWidth = frame.width;
    page.lastPictureHeight = frame.height;
    paint_(frame);
    if(std::shared_ptr<ChromiumInstance> chromium = this->chromium()) {
        chromium->pictureShown();
    }
    return FrameShown::Painted;
}

void Browser::paint_() {
    BgraFrame& frame = uiThreadFrame();
    const PageTarget& page = *page_;
    if(page.lastPicture.empty() || !decodePngFrame(page.lastPicture, frame)) {
        return;
    }
    zoom_.fitFrame(frame, page.lastPictureWidth, page.lastPictureHeight);
    paint_(frame);
}

void Browser::paint_(const BgraFrame& frame) {
    if(state_ != State::Open) {
        return;
    }
    CefRenderHandler::RectList dirty = {CefRect(0, 0, frame.width, frame.height)};
    client_->GetRenderHandler()->OnPaint(this, PET_VIEW, dirty, frame.pixels.data(), frame.width, frame.height);
}

void Browser::onLoadingStarted_() {
    if(page_->isLoading) {
        return;
    }
    page_->isLoading = true;
    reportLoadingState_();
}

// Reported at once with the history's flags last known: a page whose frames
// keep navigating may keep its history asked for ever.
void Browser::onLoadingStopped_() {
    pictureMayChange_();
    page_->history->loadingStopped();
    if(!page_->isLoading) {
        return;
    }
    page_->isLoading = false;
    reportLoadingState_();
    followHistoryOfStop_();
}

void Browser::reportLoadingState_() {
    page_->reportedCanGoBack = CanGoBack();
    page_->reportedCanGoForward = CanGoForward();
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadingStateChange(this, page_->isLoading, page_->reportedCanGoBack, page_->reportedCanGoForward);
    }
}

void Browser::followHistoryOfStop_() {
    if(std::exchange(page_->followingHistory, true)) {
        return;
    }
    CefRefPtr<Browser> self = this;
    page_->history->whenAnswered([self, page = page_]() {
        page->followingHistory = false;
        if(self->state_ != State::Open || page != self->page_ || page->isLoading) {
            return;
        }
        if(page->history->canGoBack() != page->reportedCanGoBack || page->history->canGoForward() != page->reportedCanGoForward) {
            self->reportLoadingState_();
        }
        if(page->history->isAsking()) {
            self->followHistoryOfStop_();
        }
    });
}

void Browser::onNewDocument_(const std::string& frameId, bool mainFrame) {
    // Its script reports the main frame's title and focus only.
    if(mainFrame) {
        EngineScript.onNewDocument(page_->channel, frameId);
    }
    page_->cursor.onNewDocument(frameId);
    page_->clipboard.onNewDocument(frameId);
    if(std::optional<IsolatedScript> script = ownSchemesScript(context()->schemes)) {
        script->onNewDocument(page_->channel, frameId);
    }
    page_->history->newDocument();
}

void Browser::onFrameNavigated_(const Json& frame) {
    onNewDocument_(frame.value("id", ""), !frame.contains("parentId"));
    if(frame.contains("parentId")) {
        return;
    }
    page_->navigation.end();
    page_->replacesEndedPage = false;
    watch_->setWatching(true);
    watch_->newDocument();
    // A failed load shows Chromium's error page under the failed address.
    bool errorPage = frame.contains("unreachableUrl");
    std::string url = frame.value("unreachableUrl", frame.value("url", "") + frame.value("urlFragment", ""));
    page_->securityState.onNavigated(frame.value("loaderId", ""));
    pictureMayChange_();
    onUrlChanged_(url);
    page_->titleReported = false;
    // A load that failed before its commit has no start, whether its error
    // page commits before or after the failure is reported.
    if(!errorPage && !page_->interception.holdsLoadStart(frame.value("loaderId", ""))) {
        reportLoadStart();
    }
}

void Browser::reportLoadStart() {
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadStart(this, GetMainFrame(), TT_EXPLICIT);
    }
}

void Browser::onUrlChanged_(const std::string& url) {
    url_ = context()->schemes.shownUrl(url);
    reopenUrl_ = url_;
    if(CefRefPtr<CefDisplayHandler> handler = client_->GetDisplayHandler()) {
        handler->OnAddressChange(this, GetMainFrame(), url_);
    }
}

void Browser::onLoadEventFired_() {
    pictureMayChange_();
    page_->frames->pageLoaded();
    reportMissedTitle_();
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadEnd(this, GetMainFrame(), page_->httpStatus);
    }
}

void Browser::onRequestWillBeSent_(const Json& params) {
    certificateErrors_.onRequestWillBeSent(params);
    page_->securityState.onRequest(params);
    if(std::shared_ptr<BrowserContext> context = this->context()) {
        reportResourceRequest(params, this, frameFor(params.value("frameId", ""), params.value("documentURL", "")),
                              client_->GetRequestHandler(), context->ioThread);
    }
    page_->interception.onRequestWillBeSent(params);
}

void Browser::onResponseReceived_(const Json& params) {
    if(page_->interception.isDocumentRequest(params.value("requestId", ""))) {
        page_->httpStatus = params.at("response").value("status", 0);
        page_->interception.onDocumentResponse(params);
        page_->securityState.onDocumentResponse(params, certificateErrors_.continuedError(params.at("response").value("url", "")));
    }
}

void Browser::onBindingCalled_(const Json& params) {
    std::optional<Json> report = EngineScript.reportOf("Runtime.bindingCalled", params);
    if(!report) {
        return;
    }
    if(report->contains("title") && report->at("title").is_string()) {
        reportTitle_(report->at("title").get<std::string>());
    }
    if(report->contains("editable") && report->at("editable").is_boolean()) {
        page_->editableFocused = report->at("editable").get<bool>();
    }
}

void Browser::reportMissedTitle_() {
    // A popup's first page can start before the script and binding reach its
    // renderer (measured): ask the page once it has loaded.
    if(page_->titleReported) {
        return;
    }
    CefRefPtr<Browser> self = this;
    Json params = {{"expression", cutText("document.title", LongestTitleBytes)}, {"returnByValue", true}};
    evaluateInWorld(page_->channel, page_->targetId, TitleWorld, std::move(params), [self, page = page_](const Json& result, const std::string& error) {
        if(error.empty() && page == self->page_ && !page->titleReported && self->state_ == State::Open) {
            self->reportTitle_(result.at("result").value("value", ""));
        }
    });
}

void Browser::reportTitle_(const std::string& title) {
    // An untitled page is titled by its address, cut as a title is.
    std::string shown = title.empty() ? utf8Prefix(url_, LongestTitleBytes) : title;
    // The blank page a browser starts with has neither.
    if(shown.empty() || (page_->titleReported && shown == page_->title)) {
        return;
    }
    page_->title = shown;
    page_->titleReported = true;
    if(CefRefPtr<CefDisplayHandler> handler = client_->GetDisplayHandler()) {
        handler->OnTitleChange(this, shown);
    }
}

}
