#include "page/page_clipboard.hpp"

#include <utility>

namespace engine {

namespace {

const char* const WorldName = "__wandelcroftClipboard";
const char* const BindingName = "__wandelcroftClipboardCopied";

// Reports what a copy or cut puts on the clipboard: the page's own data when
// it set some, else the selection (never that of a password field, which
// Chromium does not copy).
const char* const CopyScript = R"JS((() => {
  const report = globalThis.__wandelcroftClipboardCopied;
  const selection = () => {
    const e = document.activeElement;
    if (e && e.tagName === 'INPUT' && (e.type || '').toLowerCase() === 'password') return '';
    if (e && (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') && typeof e.selectionStart === 'number')
      return e.value.substring(e.selectionStart, e.selectionEnd);
    return String(getSelection());
  };
  const copied = (event) => {
    const text = event.defaultPrevented ? event.clipboardData.getData('text/plain') : selection();
    if (text !== '') { try { report(JSON.stringify({copied: text})); } catch (e) {} }
  };
  addEventListener('copy', copied);
  addEventListener('cut', copied);
})();)JS";

// Runs a copy whose data is the text, unseen by the page's own listeners.
std::string writeExpression(const std::string& text) {
    return "((text) => { const put = (e) => { e.clipboardData.setData('text/plain', text); e.preventDefault(); "
           "e.stopImmediatePropagation(); }; addEventListener('copy', put, true); "
           "try { document.execCommand('copy'); } finally { removeEventListener('copy', put, true); } })(" +
           Json(text).dump() + ")";
}

}

void PageClipboard::setUp(const PageSend& send, uint64_t chromiumRun) {
    chromiumRun_ = chromiumRun;
    send("Runtime.addBinding", {{"name", BindingName}, {"executionContextName", WorldName}}, nullptr);
    send("Page.addScriptToEvaluateOnNewDocument", {{"source", CopyScript}, {"worldName", WorldName}}, nullptr);
}

bool PageClipboard::onEvent(const std::string& method, const Json& params, const std::string& mainFrameId) {
    if(method == "Runtime.executionContextCreated") {
        const Json& context = params.at("context");
        const Json& aux = context.value("auxData", Json::object());
        if(context.value("name", "") == WorldName && aux.value("frameId", "") == mainFrameId) {
            contextId_ = context.value("id", 0);
        }
    } else if(method == "Runtime.executionContextDestroyed") {
        contextId_ = params.value("executionContextId", 0) == contextId_ ? 0 : contextId_;
    } else if(method == "Runtime.executionContextsCleared") {
        contextId_ = 0;
    } else if(method == "Runtime.bindingCalled" && params.value("name", "") == BindingName) {
        Json message = Json::parse(params.value("payload", ""), nullptr, false);
        if(message.is_object() && message.contains("copied") && message.at("copied").is_string()) {
            setClipboardTextFromPage(chromiumRun_, message.at("copied").get<std::string>());
        }
        return true;
    }
    return false;
}

void PageClipboard::beforeCopy() {
    clipboardTakenByPage(chromiumRun_);
}

void PageClipboard::beforePaste(const PageSend& send, const std::string& mainFrameId) {
    std::optional<ClipboardText> newest = clipboardTextMissingIn(chromiumRun_);
    if(!newest || newest->generation == written_) {
        return;
    }
    written_ = newest->generation;
    writing_ = true;
    // A copy needs a user's gesture.
    Json params = {{"expression", writeExpression(newest->text)}, {"userGesture", true}};
    // The page's sender keeps the browser, and so this, alive until the answer.
    auto written = [this, send](const Json&, const std::string&) {
        writing_ = false;
        for(std::function<void()>& action : std::exchange(held_, {})) {
            action();
        }
    };
    if(contextId_ != 0) {
        params["contextId"] = contextId_;
        send("Runtime.evaluate", std::move(params), written);
        return;
    }
    send("Page.createIsolatedWorld", {{"frameId", mainFrameId}, {"worldName", WorldName}},
         [send, params, written](const Json& result, const std::string& error) mutable {
        params["contextId"] = result.value("executionContextId", 0);
        if(error.empty()) {
            send("Runtime.evaluate", std::move(params), written);
        } else {
            written(result, error);
        }
    });
}

void PageClipboard::whenWritten(std::function<void()> action) {
    if(writing_) {
        held_.push_back(std::move(action));
    } else {
        action();
    }
}

}
