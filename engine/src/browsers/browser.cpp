#include "browsers/browser.hpp"

#include <algorithm>
#include <cctype>
#include <utility>
#include <cstring>

#include "browsers/browser_engine.hpp"
#include "chromium/chromium_instance.hpp"
#include "cef_task.hpp"
#include "page/download_tracker.hpp"
#include "browsers/frame.hpp"
#include "chromium/engine_log.hpp"
#include "page/file_dialog.hpp"
#include "page/key_codes.hpp"
#include "browsers/load_errors.hpp"
#include "browsers/navigation_address.hpp"
#include "scheme/resource_request_hook.hpp"

namespace engine {

namespace {

const char* const BindingName = "__wandelcroftEngine";

// How long a closing browser waits for Chromium to confirm before it is let go.
constexpr int64_t CloseWaitMs = 3000;
// How often a page that never draws is opened again in a new one.
constexpr int MaxReopens = 2;

// Reports the main frame's title (on every change) and whether the focused
// element takes text, through the binding.
const char* const PageScript = R"JS((() => {
  if (window !== window.top) return;
  const report = globalThis.__wandelcroftEngine;
  const send = (message) => { try { report(JSON.stringify(message)); } catch (e) {} };
  let lastTitle = null;
  const title = () => {
    if (document.title !== lastTitle) { lastTitle = document.title; send({title: lastTitle}); }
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
    if (now !== lastEditable) { lastEditable = now; send({editable: now}); }
  };
  addEventListener('focusin', focus, true);
  addEventListener('focusout', () => setTimeout(focus, 0), true);
})();)JS";

// Protocol modifiers: Alt 1, Ctrl 2, Meta 4, Shift 8.
int protocolModifiers(uint32_t flags) {
    int ret = 0;
    ret |= (flags & EVENTFLAG_ALT_DOWN) ? 1 : 0;
    ret |= (flags & EVENTFLAG_CONTROL_DOWN) ? 2 : 0;
    ret |= (flags & EVENTFLAG_COMMAND_DOWN) ? 4 : 0;
    ret |= (flags & EVENTFLAG_SHIFT_DOWN) ? 8 : 0;
    return ret;
}

// Protocol button mask: left 1, right 2, middle 4.
int buttonBit(MouseButtonType type) {
    return type == MBT_LEFT ? 1 : type == MBT_RIGHT ? 2 : 4;
}

int heldButtons(uint32_t flags) {
    int ret = 0;
    ret |= (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) ? 1 : 0;
    ret |= (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) ? 2 : 0;
    ret |= (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) ? 4 : 0;
    return ret;
}

const char* buttonName(MouseButtonType type) {
    return type == MBT_LEFT ? "left" : type == MBT_RIGHT ? "right" : "middle";
}

// The button a move carries: Chromium drags (selects text, moves sliders)
// only on a move with a button, not on the held-buttons mask alone; the left
// one first, then the middle one, then the right one.
const char* movingButtonName(uint32_t flags) {
    if(flags & EVENTFLAG_LEFT_MOUSE_BUTTON) {
        return "left";
    }
    if(flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) {
        return "middle";
    }
    return (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) ? "right" : "none";
}

const char* keyEventType(cef_key_event_type_t type) {
    switch(type) {
    case KEYEVENT_RAWKEYDOWN:
        return "rawKeyDown";
    case KEYEVENT_KEYDOWN:
        return "keyDown";
    case KEYEVENT_KEYUP:
        return "keyUp";
    case KEYEVENT_CHAR:
        return "char";
    }
    return "keyUp";
}

std::string characterText(char16_t character) {
    if(character == 0) {
        return "";
    }
    return CefString(std::u16string(1, character)).ToString();
}

// The clipboard command of a key going down ("copy" for a cut too): Ctrl+C,
// Ctrl+X, Ctrl+Insert, Shift+Delete, Ctrl+V, Shift+Insert; empty for others.
std::string clipboardCommandOf(const CefKeyEvent& event) {
    if(event.type != KEYEVENT_RAWKEYDOWN && event.type != KEYEVENT_KEYDOWN) {
        return "";
    }
    const uint32_t mods = event.modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN | EVENTFLAG_ALT_DOWN);
    const int key = event.windows_key_code;
    if((mods == EVENTFLAG_CONTROL_DOWN && (key == 'C' || key == 'X' || key == 0x2D)) || (mods == EVENTFLAG_SHIFT_DOWN && key == 0x2E)) {
        return "copy";
    }
    if((mods == EVENTFLAG_CONTROL_DOWN && key == 'V') || (mods == EVENTFLAG_SHIFT_DOWN && key == 0x2D)) {
        return "paste";
    }
    return "";
}

// Where a paused redirect answer leads when that is an address with a scheme
// of its own; empty for other answers and for relative addresses.
std::string redirectTarget(const Json& params) {
    int status = params.value("responseStatusCode", 0);
    if(status < 300 || status > 399) {
        return "";
    }
    auto isLocation = [](const std::string& name) {
        return name.size() == 8 && std::equal(name.begin(), name.end(), "location",
                                              [](char a, char b) { return std::tolower((unsigned char)a) == b; });
    };
    for(const Json& header : params.value("responseHeaders", Json::array())) {
        if(isLocation(header.value("name", ""))) {
            std::string target = normalizedAddress(header.value("value", ""));
            return addressScheme(target).empty() ? "" : target;
        }
    }
    return "";
}

// The blank page that every new browser starts with is not part of its history.
int firstHistoryEntry(const Json& entries) {
    return entries.size() > 1 && entries[0].value("url", "") == "about:blank" ? 1 : 0;
}

// Input goes to the browser: it is served first, and once the page has
// handled the input a frame follows.
DevToolsClient::Reply noteInput(Browser* browser) {
    FrameScheduler* frames = browser->frameScheduler();
    if(frames == nullptr) {
        return nullptr;
    }
    frames->onInput(browser);
    CefRefPtr<Browser> handled = browser;
    return [handled](const Json&, const std::string&) {
        if(FrameScheduler* frames = handled->frameScheduler()) {
            frames->onInputHandled(handled.get());
        }
    };
}

Json colorOf(cef_color_t argb) {
    return {{"r", (argb >> 16) & 0xFF}, {"g", (argb >> 8) & 0xFF}, {"b", argb & 0xFF}, {"a", ((argb >> 24) & 0xFF) / 255.0}};
}

}

Browser::Browser(int id, CefRefPtr<CefClient> client, const CefBrowserSettings& settings, std::shared_ptr<ChromiumInstance> chromium)
    : id_(id), client_(std::move(client)), settings_(settings), chromium_(chromium) {}

std::shared_ptr<ChromiumInstance> Browser::chromium() const {
    // Only while the engine runs: a later engine's process is never this one's.
    return BrowserEngine::current() != nullptr ? chromium_.lock() : nullptr;
}

FrameScheduler* Browser::frameScheduler() const {
    std::shared_ptr<ChromiumInstance> chromium = this->chromium();
    return chromium ? chromium->frameScheduler() : nullptr;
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
    pendingUrl_ = url;
    reopenUrl_ = url;
    CefRefPtr<Browser> self = this;
    Json params = {{"url", "about:blank"}, {"newWindow", true}};
    if(frameScheduler()) {
        params["enableBeginFrameControl"] = true;
    }
    chromium()->client().send("Target.createTarget", std::move(params), "", [self](const Json& result, const std::string& error) {
        if(!error.empty()) {
            ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "Creating a browser failed: " << error);
            self->onGone();
            return;
        }
        self->targetId_ = result.value("targetId", "");
        std::shared_ptr<ChromiumInstance> chromium = self->chromium();
        if(!chromium) {
            return;
        }
        if(self->state_ == State::Creating) {
            chromium->claimTarget(self->targetId_, self.get());
        } else {
            chromium->discardTarget(self->targetId_);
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
    targetId_ = targetId;
    attach(sessionId);
}

void Browser::attach(const std::string& sessionId) {
    if(state_ != State::Creating) {
        return;
    }
    sessionId_ = sessionId;
    chromium()->attachSession(sessionId_, this);
    state_ = State::Open;
    setUpPage_();
    announce_();
    // The page waits (paused at its start) until the set-up has been answered:
    // navigating earlier loses the page's events and scripts now and then (measured).
    CefRefPtr<Browser> self = this;
    send_("Runtime.runIfWaitingForDebugger", Json::object(), [self](const Json&, const std::string&) {
        self->setUpDone_ = true;
        if(self->state_ != State::Open) {
            return;
        }
        self->pullFrames_();
        if(!self->pendingUrl_.empty()) {
            self->loadURL(std::exchange(self->pendingUrl_, ""));
        }
    });
}

void Browser::setUpPage_() {
    send_("Page.enable");
    send_("Runtime.enable");
    send_("Network.enable");
    send_("Runtime.addBinding", {{"name", BindingName}});
    send_("Page.addScriptToEvaluateOnNewDocument", {{"source", PageScript}});
    cursor_.setUp();
    // No focus emulation: with it, renderers crash now and then (measured).
    cef_color_t background = settings_.background_color != 0 ? settings_.background_color : BrowserEngine::current()->defaultBackground();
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
    if(std::string script = BrowserEngine::current()->schemes().pageScript(); !script.empty()) {
        send_("Page.addScriptToEvaluateOnNewDocument", {{"source", script}, {"worldName", OwnSchemes::PageScriptWorld}});
    }
    clipboard_.setUp(pageSend_(), chromium()->run());
    applyViewSize_();
    if(!frameScheduler()) {
        startScreencast_();
    }
    send_("Page.setInterceptFileChooserDialog", {{"enabled", true}});
}

// Only once the page runs: under begin-frame control a frame is not answered
// before the page's renderer has started (seconds while many start), and
// every other page of the process waits behind it.
void Browser::pullFrames_() {
    if(FrameScheduler* frames = frameScheduler()) {
        frames->add(this, sessionId_);
        frames->setFocus(this, focused_);
    }
}

void Browser::send_(const std::string& method, Json params, DevToolsClient::Reply onReply) {
    std::shared_ptr<ChromiumInstance> chromium = this->chromium();
    if(!chromium || state_ == State::Closed || sessionId_.empty()) {
        return;
    }
    chromium->client().send(method, std::move(params), sessionId_, std::move(onReply));
}

PageSend Browser::pageSend_() {
    CefRefPtr<Browser> self = this;
    return [self](const std::string& method, Json params, DevToolsClient::Reply onReply) {
        self->send_(method, std::move(params), std::move(onReply));
    };
}

CefRefPtr<CefFrame> Browser::GetMainFrame() {
    return new Frame(this, true, "");
}

CefRefPtr<CefFrame> Browser::frameFor_(const std::string& frameId, const std::string& url) {
    return frameId == targetId_ ? GetMainFrame() : CefRefPtr<CefFrame>(new Frame(this, false, url));
}

void Browser::loadURL(const std::string& shownUrl) {
    if(state_ == State::Creating || !setUpDone_) {
        pendingUrl_ = shownUrl;
        return;
    }
    BrowserEngine* engine = BrowserEngine::current();
    if(engine == nullptr) {
        return;
    }
    reopenUrl_ = shownUrl;
    std::string url = engine->schemes().engineUrl(normalizedAddress(shownUrl));
    if(refusedBeforeNavigating_(url)) {
        return;
    }
    schemeGate_.hostNavigates(engine->schemes(), url);
    // Not waited on: the reply can take as long as the server does.
    send_("Page.navigate", {{"url", url}}, [](const Json&, const std::string& error) {
        if(!error.empty()) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Navigation refused: " << error);
        }
    });
}

void Browser::runEditCommand(const std::string& command) {
    // The page may not use the clipboard itself; the editing command of a key does.
    const char letter = command == "cut" ? 'X' : command == "copy" ? 'C' : 'V';
    if(letter == 'V') {
        clipboard_.beforePaste(pageSend_(), targetId_);
    } else {
        clipboard_.beforeCopy();
    }
    Json key = {{"modifiers", 2}, {"windowsVirtualKeyCode", (int)letter}, {"key", std::string(1, (char)(letter + 32))},
                {"code", std::string("Key") + letter}};
    Json down = key;
    down["type"] = "rawKeyDown";
    down["commands"] = Json::array({command});
    key["type"] = "keyUp";
    CefRefPtr<Browser> self = this;
    clipboard_.whenWritten([self, down, key]() {
        self->send_("Input.dispatchKeyEvent", down);
        self->send_("Input.dispatchKeyEvent", key);
    });
}

void Browser::Reload() {
    if(BrowserEngine* engine = BrowserEngine::current()) {
        schemeGate_.hostNavigates(engine->schemes(), engine->schemes().engineUrl(url_));
    }
    send_("Page.reload");
}

void Browser::StopLoad() {
    send_("Page.stopLoading");
}

void Browser::goToOffset_(int offset) {
    CefRefPtr<Browser> self = this;
    send_("Page.getNavigationHistory", Json::object(), [self, offset](const Json& result, const std::string& error) {
        if(!error.empty()) {
            return;
        }
        const Json& entries = result.at("entries");
        int index = result.value("currentIndex", 0) + offset;
        if(index >= firstHistoryEntry(entries) && index < (int)entries.size()) {
            self->schemeGate_.hostNavigates(BrowserEngine::current()->schemes(), entries[(size_t)index].value("url", ""));
            self->send_("Page.navigateToHistoryEntry", {{"entryId", entries[(size_t)index].value("id", 0)}});
        }
    });
}

void Browser::refreshHistory_(std::function<void()> then) {
    CefRefPtr<Browser> self = this;
    send_("Page.getNavigationHistory", Json::object(), [self, then = std::move(then)](const Json& result, const std::string& error) {
        if(error.empty()) {
            int index = result.value("currentIndex", 0);
            const Json& entries = result.at("entries");
            int count = (int)entries.size();
            self->canGoBack_ = index > firstHistoryEntry(entries);
            self->canGoForward_ = index + 1 < count;
        }
        then();
    });
}

void Browser::CloseBrowser(bool) {
    CefRefPtr<Browser> self = this;
    if(state_ == State::Creating) {
        // Cancelled: its page is closed whenever it comes, not waited for.
        state_ = State::Closing;
        if(std::shared_ptr<ChromiumInstance> chromium = this->chromium(); chromium && !targetId_.empty()) {
            chromium->discardTarget(targetId_);
        }
        CefPostTask(TID_UI, [self]() { self->onGone(); });
        return;
    }
    if(state_ != State::Open) {
        return;
    }
    std::shared_ptr<ChromiumInstance> chromium = this->chromium();
    if(!chromium) {
        onGone();
        return;
    }
    state_ = State::Closing;
    chromium->client().send("Target.closeTarget", {{"targetId", targetId_}}, "", [self](const Json&, const std::string&) { self->onGone(); });
    // A busy Chromium may answer late; the browser is let go all the same.
    CefPostDelayedTask(TID_UI, [self]() { self->onGone(); }, CloseWaitMs);
}

void Browser::onGone() {
    if(state_ == State::Closed) {
        return;
    }
    state_ = State::Closed;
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

bool Browser::reopenUndrawnPage() {
    std::shared_ptr<ChromiumInstance> chromium = this->chromium();
    if(state_ != State::Open || !chromium) {
        return false;
    }
    if(reopens_ == MaxReopens) {
        ENGINE_LOG(CEF_LOG_SEVERITY_ERROR, "The page of browser " << id_ << " still draws nothing; leaving it");
        return false;
    }
    ++reopens_;
    ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " draws nothing; opening " << reopenUrl_ << " in a new page");
    chromium->frameScheduler()->remove(this);
    chromium->detachSession(sessionId_);
    chromium->client().send("Target.closeTarget", {{"targetId", targetId_}});
    state_ = State::Creating;
    sessionId_.clear();
    targetId_.clear();
    setUpDone_ = false;
    // The new page gets the view's size and its first picture is shown.
    viewWidth_ = 0;
    viewHeight_ = 0;
    lastPicture_.clear();
    documentRequests_.clear();
    createPage_(reopenUrl_);
    return true;
}

void Browser::applyViewSize_() {
    CefRefPtr<CefRenderHandler> handler = client_->GetRenderHandler();
    CefRect rect;
    handler->GetViewRect(this, rect);
    int width = std::clamp(rect.width, 1, 16384);
    int height = std::clamp(rect.height, 1, 16384);
    if(width == viewWidth_ && height == viewHeight_) {
        return;
    }
    viewWidth_ = width;
    viewHeight_ = height;
    send_("Emulation.setDeviceMetricsOverride", zoom_.deviceMetrics(width, height));
    // A resized static page may send no new frame (measured); a new screencast always does.
    if(screencasting_) {
        restartScreencast();
        pictureMayChange_();
    } else if(FrameScheduler* frames = frameScheduler()) {
        frames->invalidate(this);
    }
}

void Browser::startScreencast_() {
    screencasting_ = true;
    // Lossless, so that the host gets the page's own pixels.
    send_("Page.startScreencast", {{"format", "png"}, {"maxWidth", 4096}, {"maxHeight", 4096}, {"everyNthFrame", 1}});
}

void Browser::restartScreencast() {
    send_("Page.stopScreencast");
    startScreencast_();
}

void Browser::WasResized() {
    if(state_ == State::Open) {
        applyViewSize_();
    }
}

void Browser::Invalidate(PaintElementType type) {
    if(type != PET_VIEW || state_ != State::Open) {
        return;
    }
    // No picture yet, and a still page may never send one unasked.
    if(FrameScheduler* frames = frameScheduler(); frames != nullptr && lastPicture_.empty()) {
        frames->invalidate(this);
        return;
    }
    CefRefPtr<Browser> self = this;
    CefPostTask(TID_UI, [self]() { self->paint_(); });
}

void Browser::SetZoomLevel(double zoomLevel) {
    if(!zoom_.setLevel(zoomLevel) || state_ != State::Open) {
        return;
    }
    viewWidth_ = 0;  // the same view size under new metrics
    applyViewSize_();
    // The screencast just begun may show only the old layout (measured): begin
    // it again once the page has drawn a frame in the new one.
    CefRefPtr<Browser> self = this;
    send_("Runtime.evaluate", {{"expression", "new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))"}, {"awaitPromise", true}},
          [self](const Json&, const std::string&) {
        if(self->state_ == State::Open && self->screencasting_) {
            self->restartScreencast();
            self->pictureMayChange_();
        }
    });
}

void Browser::Find(const CefString& searchText, bool forward, bool matchCase, bool findNext) {
    if(state_ == State::Open) {
        finder_.find(searchText.ToString(), forward, matchCase, findNext);
    }
}

void Browser::StopFinding(bool clearSelection) {
    if(state_ == State::Open) {
        finder_.stop(clearSelection);
    }
}

void Browser::SetFocus(bool focus) {
    focused_ = focus;
    if(FrameScheduler* frames = frameScheduler()) {
        frames->setFocus(this, focus);
    }
}

void Browser::sendMouse_(const std::string& type, const CefMouseEvent& event, Json extra) {
    Json params = {{"type", type}, {"x", zoom_.toPage(event.x)}, {"y", zoom_.toPage(event.y)}, {"modifiers", protocolModifiers(event.modifiers)}};
    params.update(extra);
    send_("Input.dispatchMouseEvent", std::move(params), noteInput(this));
    pictureMayChange_();
}

void Browser::SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) {
    int buttons = heldButtons(event.modifiers);
    buttons = mouseUp ? (buttons & ~buttonBit(type)) : (buttons | buttonBit(type));
    sendMouse_(mouseUp ? "mouseReleased" : "mousePressed", event,
               {{"button", buttonName(type)}, {"buttons", buttons}, {"clickCount", std::max(clickCount, 1)}});
}

void Browser::SendMouseMoveEvent(const CefMouseEvent& event, bool) {
    sendMouse_("mouseMoved", event, {{"button", movingButtonName(event.modifiers)}, {"buttons", heldButtons(event.modifiers)}});
}

void Browser::SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) {
    // CEF's positive deltas scroll up and left; the protocol's down and right.
    sendMouse_("mouseWheel", event, {{"deltaX", -deltaX}, {"deltaY", -deltaY}});
}

void Browser::SendKeyEvent(const CefKeyEvent& event) {
    if(state_ != State::Open) {
        return;
    }
    CefKeyEvent seen = event;
    seen.focus_on_editable_field = editableFocused_ ? 1 : 0;
    if(CefRefPtr<CefKeyboardHandler> handler = client_->GetKeyboardHandler()) {
        bool isShortcut = false;
        if(handler->OnPreKeyEvent(this, seen, nullptr, &isShortcut)) {
            return;
        }
    }
    std::string clipboardCommand = clipboardCommandOf(event);
    if(clipboardCommand == "paste") {
        clipboard_.beforePaste(pageSend_(), targetId_);
    } else if(clipboardCommand == "copy") {
        clipboard_.beforeCopy();
    }
    DomKey names = domKeyFor(event.type == KEYEVENT_CHAR ? 0 : event.windows_key_code, event.character);
    Json params = {
        {"type", keyEventType(event.type)},
        {"modifiers", protocolModifiers(event.modifiers)},
        {"windowsVirtualKeyCode", event.windows_key_code},
        {"nativeVirtualKeyCode", event.windows_key_code},
        {"key", names.key},
        {"code", names.code},
        {"isSystemKey", event.is_system_key != 0},
    };
    if(event.type == KEYEVENT_CHAR) {
        std::string text = characterText(event.character == 13 ? u'\r' : event.character);
        params["text"] = text;
        params["unmodifiedText"] = characterText(event.unmodified_character);
        params["key"] = text;
    }
    CefRefPtr<Browser> self = this;
    clipboard_.whenWritten([self, params]() {
        self->send_("Input.dispatchKeyEvent", params, noteInput(self.get()));
        self->pictureMayChange_();
    });
}

void Browser::onEvent(const std::string& method, const Json& params) {
    if(state_ == State::Closed || clipboard_.onEvent(method, params, targetId_)) {
        return;
    }
    finder_.onEvent(method, params);
    cursor_.onEvent(method, params);
    if(method == "Page.screencastFrame") {
        onScreencastFrame_(params);
    } else if(method == "Page.frameStartedLoading") {
        if(params.value("frameId", "") == targetId_) {
            onLoadingStarted_();
        }
    } else if(method == "Page.frameNavigated") {
        onFrameNavigated_(params.at("frame"));
    } else if(method == "Page.navigatedWithinDocument") {
        if(params.value("frameId", "") == targetId_) {
            onUrlChanged_(params.value("url", ""));
        }
    } else if(method == "Page.loadEventFired") {
        pictureMayChange_();
        if(FrameScheduler* frames = frameScheduler()) {
            frames->loaded(this);
        }
        reportMissedTitle_();
        if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
            handler->OnLoadEnd(this, GetMainFrame(), httpStatus_);
        }
    } else if(method == "Page.frameStoppedLoading") {
        if(params.value("frameId", "") == targetId_) {
            onLoadingStopped_();
        }
    } else if(method == "Network.requestWillBeSent") {
        onRequestWillBeSent_(params);
    } else if(method == "Network.responseReceived") {
        if(documentRequests_.count(params.value("requestId", "")) != 0) {
            httpStatus_ = params.at("response").value("status", 0);
            securityState_.onDocumentResponse(params, certificateErrors_.continuedError(params.at("response").value("url", "")));
        }
    } else if(method == "Network.loadingFailed") {
        certificateErrors_.onRequestEnded(params);
        onLoadingFailed_(params);
    } else if(method == "Network.loadingFinished") {
        certificateErrors_.onRequestEnded(params);
        documentRequests_.erase(params.value("requestId", ""));
    } else if(method == "Fetch.requestPaused") {
        onRequestPaused_(params);
    } else if(method == "Fetch.authRequired") {
        // No prompt: the page shows the server's answer.
        send_("Fetch.continueWithAuth", {{"requestId", params.value("requestId", "")}, {"authChallengeResponse", {{"response", "CancelAuth"}}}});
    } else if(method == "Security.certificateError") {
        certificateErrors_.onCertificateError(params, this, client_->GetRequestHandler(), chromium()->weakClient(), sessionId_);
    } else if(method == "Runtime.bindingCalled") {
        onBindingCalled_(params);
    } else if(method == "Page.javascriptDialogOpening") {
        std::string type = params.value("type", "");
        send_("Page.handleJavaScriptDialog", {{"accept", type == "alert" || type == "beforeunload"}});
    } else if(method == "Page.downloadWillBegin") {
        BrowserEngine::current()->downloads().onDownloadWillBegin(this, client_, params);
    } else if(method == "Page.frameAttached") {
        BrowserEngine::current()->downloads().onFrameAttached(this, client_, params);
    } else if(method == "Page.frameDetached") {
        BrowserEngine::current()->downloads().onFrameDetached(params);
    } else if(method == "Page.fileChooserOpened") {
        openFileDialog(this, client_, params);
    } else if(method == "Page.windowOpen") {
        lastWindowOpen_ = params;
    } else if(method == "Inspector.targetCrashed") {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "The page of browser " << id_ << " crashed");
        chromium()->client().send("Target.closeTarget", {{"targetId", targetId_}});
        onGone();
    }
}

CefRefPtr<CefClient> Browser::decidePopup(const Json& targetInfo, CefBrowserSettings& settings) {
    CefRefPtr<CefLifeSpanHandler> handler = state_ == State::Open ? client_->GetLifeSpanHandler() : nullptr;
    if(!handler) {
        return nullptr;
    }
    std::string url = BrowserEngine::current()->schemes().shownUrl(lastWindowOpen_.value("url", targetInfo.value("url", "")));
    CefPopupFeatures features;
    features.isPopup = 1;
    CefWindowInfo windowInfo;
    CefRefPtr<CefClient> client = client_;
    settings = settings_;
    CefRefPtr<CefDictionaryValue> extraInfo;
    bool noJavascriptAccess = false;
    bool cancel = handler->OnBeforePopup(this, GetMainFrame(), url, lastWindowOpen_.value("windowName", ""), WOD_NEW_POPUP,
                                         lastWindowOpen_.value("userGesture", false), features, windowInfo, client, settings,
                                         extraInfo, &noJavascriptAccess);
    lastWindowOpen_ = Json::object();
    return cancel || !client || !client->GetRenderHandler() ? nullptr : client;
}

void Browser::onScreencastFrame_(const Json& params) {
    send_("Page.screencastFrameAck", {{"sessionId", params.value("sessionId", 0)}});
    FrameShown shown = showFrame(params.value("data", ""));
    catchUp_.onFrame(shown != FrameShown::OfAnotherSize);
    if(shown != FrameShown::Unchanged) {
        pictureMayChange_();
    }
}

void Browser::pictureMayChange_() {
    if(state_ != State::Open) {
        return;
    }
    if(screencasting_) {
        catchUp_.expectChange();
    } else if(FrameScheduler* frames = frameScheduler()) {
        frames->expectChange(this);
    }
}

Browser::FrameShown Browser::showFrame(const std::string& png) {
    BgraFrame& frame = uiThreadFrame();
    if(!decodePngFrame(png, frame)) {
        ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Dropping a frame that is not a PNG image");
        return FrameShown::Unchanged;
    }
    zoom_.fitFrame(frame, viewWidth_, viewHeight_);
    // Frames of an older size are on their way out.
    if(frame.width != viewWidth_ || frame.height != viewHeight_) {
        return FrameShown::OfAnotherSize;
    }
    // The same picture fitted to the same size gives the same pixels.
    if(png == lastPicture_ && frame.width == lastPictureWidth_ && frame.height == lastPictureHeight_) {
        return FrameShown::Unchanged;
    }
    lastPicture_ = png;
    lastPictureWidth_ = frame.width;
    lastPictureHeight_ = frame.height;
    paint_(frame);
    return FrameShown::Painted;
}

void Browser::paint_() {
    BgraFrame& frame = uiThreadFrame();
    if(lastPicture_.empty() || !decodePngFrame(lastPicture_, frame)) {
        return;
    }
    zoom_.fitFrame(frame, lastPictureWidth_, lastPictureHeight_);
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
    if(isLoading_) {
        return;
    }
    isLoading_ = true;
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadingStateChange(this, true, canGoBack_, canGoForward_);
    }
}

void Browser::onLoadingStopped_() {
    pictureMayChange_();
    CefRefPtr<Browser> self = this;
    refreshHistory_([self]() {
        if(self->state_ != State::Open || !self->isLoading_) {
            return;
        }
        self->isLoading_ = false;
        if(CefRefPtr<CefLoadHandler> handler = self->client_->GetLoadHandler()) {
            handler->OnLoadingStateChange(self, false, self->canGoBack_, self->canGoForward_);
        }
    });
}

void Browser::onFrameNavigated_(const Json& frame) {
    if(frame.contains("parentId")) {
        return;
    }
    // A failed load shows Chromium's error page under the failed address.
    bool errorPage = frame.contains("unreachableUrl");
    std::string url = frame.value("unreachableUrl", frame.value("url", "") + frame.value("urlFragment", ""));
    securityState_.onNavigated(frame.value("loaderId", ""));
    pictureMayChange_();
    onUrlChanged_(url);
    titleReported_ = false;
    // A load that failed before its commit has no start, whether its error
    // page commits before or after the failure is reported.
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler(); handler && !errorPage) {
        handler->OnLoadStart(this, GetMainFrame(), TT_EXPLICIT);
    }
}

void Browser::onUrlChanged_(const std::string& url) {
    url_ = BrowserEngine::current()->schemes().shownUrl(url);
    reopenUrl_ = url_;
    if(CefRefPtr<CefDisplayHandler> handler = client_->GetDisplayHandler()) {
        handler->OnAddressChange(this, GetMainFrame(), url_);
    }
    refreshHistory_([]() {});
}

void Browser::onRequestWillBeSent_(const Json& params) {
    certificateErrors_.onRequestWillBeSent(params);
    securityState_.onRequest(params);
    reportResourceRequest(params, this, frameFor_(params.value("frameId", ""), params.value("documentURL", "")),
                          client_->GetRequestHandler());
    if(params.value("type", "") == "Document" && params.value("frameId", "") == targetId_) {
        documentRequests_[params.value("requestId", "")] = BrowserEngine::current()->schemes().shownUrl(params.at("request").value("url", ""));
    }
}

void Browser::onLoadingFailed_(const Json& params) {
    auto request = documentRequests_.find(params.value("requestId", ""));
    if(request == documentRequests_.end()) {
        return;
    }
    std::string failedUrl = request->second;
    documentRequests_.erase(request);
    std::string errorText = params.value("errorText", "");
    if(emptyErrorAnswers_.erase(params.value("requestId", "")) != 0) {
        errorText = "net::ERR_HTTP_RESPONSE_CODE_FAILURE";
    }
    ErrorCode code = params.value("canceled", false) ? ERR_ABORTED : errorCodeOf(errorText);
    if(CefRefPtr<CefLoadHandler> handler = client_->GetLoadHandler()) {
        handler->OnLoadError(this, GetMainFrame(), code, errorText, failedUrl);
    }
}

void Browser::onRequestPaused_(const Json& params) {
    if(params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
        onResponsePaused_(params);
        return;
    }
    std::string requestId = params.value("requestId", "");
    const Json& request = params.at("request");
    OwnSchemes& schemes = BrowserEngine::current()->schemes();
    bool ownScheme = schemes.isEngineUrl(request.value("url", ""));
    bool document = params.value("resourceType", "") == "Document";
    if(!document && !ownScheme) {
        send_("Fetch.continueRequest", {{"requestId", requestId}});
        return;
    }
    std::string url = schemes.shownUrl(request.value("url", ""));
    std::string frameId = params.value("frameId", "");
    // Refused as the real scheme refuses a web page: as if nothing was asked.
    if(ownScheme && !schemeGate_.admits(schemes, params, frameId == targetId_, url_)) {
        send_("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
        return;
    }
    CefRefPtr<CefFrame> frame = frameFor_(frameId, url);
    bool cancel = document && cancelsNavigation_(frame, url, request.value("method", "GET"), params.contains("redirectedRequestId"));
    if(cancel) {
        send_("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
    } else if(ownScheme) {
        serveOwnScheme_(params, frame);
    } else {
        send_("Fetch.continueRequest", {{"requestId", requestId}});
    }
}

// Chromium follows a redirect to any other scheme than http and https without
// a paused request (or refuses it as unsafe): the handler decides here.
void Browser::onResponsePaused_(const Json& params) {
    std::string requestId = params.value("requestId", "");
    std::string target = redirectTarget(params);
    if(!target.empty() && !isWebAddress(target) &&
       cancelsNavigation_(frameFor_(params.value("frameId", ""), target), target, "GET", true)) {
        // The aborted load reports the refused address.
        if(auto document = documentRequests_.find(params.value("networkId", "")); document != documentRequests_.end()) {
            document->second = target;
        }
        send_("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Aborted"}});
        return;
    }
    if(params.value("frameId", "") == targetId_ && params.value("responseStatusCode", 0) >= 400) {
        failIfWithoutBody_(requestId, params.value("networkId", ""));
        return;
    }
    send_("Fetch.continueRequest", {{"requestId", requestId}});
}

// Chromium shows its error page for an error status whose answer has no body,
// while the headless shell shows the empty page: the engine fails the load
// itself, on both binaries, and reports it with Chromium's error.
void Browser::failIfWithoutBody_(const std::string& requestId, const std::string& networkId) {
    CefRefPtr<Browser> self = this;
    send_("Fetch.getResponseBody", {{"requestId", requestId}}, [self, requestId, networkId](const Json& result, const std::string& error) {
        if(error.empty() && result.value("body", "").empty()) {
            self->emptyErrorAnswers_.insert(networkId);
            self->send_("Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
        } else {
            self->send_("Fetch.continueRequest", {{"requestId", requestId}});
        }
    });
}

bool Browser::cancelsNavigation_(CefRefPtr<CefFrame> frame, const std::string& url, const std::string& method, bool isRedirect) {
    CefRefPtr<CefRequestHandler> handler = client_->GetRequestHandler();
    if(!handler) {
        return false;
    }
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(url);
    request->SetMethod(method);
    return handler->OnBeforeBrowse(this, frame, request, false, isRedirect);
}

bool Browser::refusedBeforeNavigating_(const std::string& url) {
    // A javascript: address runs in the page: no navigation.
    if(isInterceptedAddress(url) || addressScheme(url) == "javascript" || !cancelsNavigation_(GetMainFrame(), url, "GET", false)) {
        return false;
    }
    CefRefPtr<Browser> self = this;
    CefPostTask(TID_UI, [self, url]() {
        CefRefPtr<CefLoadHandler> handler = self->state_ == State::Open ? self->client_->GetLoadHandler() : nullptr;
        if(handler) {
            handler->OnLoadError(self, self->GetMainFrame(), ERR_ABORTED, "net::ERR_ABORTED", url);
        }
    });
    return true;
}

void Browser::serveOwnScheme_(const Json& params, CefRefPtr<CefFrame> frame) {
    CefRefPtr<Browser> self = this;
    BrowserEngine::current()->schemes().serve(this, frame, params, [self](const std::string& method, const Json& answer) {
        self->send_(method, answer);
    });
}

void Browser::onBindingCalled_(const Json& params) {
    if(params.value("name", "") != BindingName) {
        return;
    }
    Json message = Json::parse(params.value("payload", ""), nullptr, false);
    if(!message.is_object()) {
        return;
    }
    if(message.contains("title")) {
        reportTitle_(message.value("title", ""));
    }
    if(message.contains("editable")) {
        editableFocused_ = message.value("editable", false);
    }
}

void Browser::reportMissedTitle_() {
    // A popup's first page can start before the script and binding reach its
    // renderer (measured): ask the page once it has loaded.
    if(titleReported_) {
        return;
    }
    CefRefPtr<Browser> self = this;
    send_("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}, [self](const Json& result, const std::string& error) {
        if(error.empty() && !self->titleReported_ && self->state_ == State::Open) {
            self->reportTitle_(result.at("result").value("value", ""));
        }
    });
}

void Browser::reportTitle_(const std::string& title) {
    std::string shown = title.empty() ? url_ : title;
    // The blank page a browser starts with has neither.
    if(shown.empty() || (titleReported_ && shown == title_)) {
        return;
    }
    title_ = shown;
    titleReported_ = true;
    if(CefRefPtr<CefDisplayHandler> handler = client_->GetDisplayHandler()) {
        handler->OnTitleChange(this, title_);
    }
}

}
