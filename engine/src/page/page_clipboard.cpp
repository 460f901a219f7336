#include "page/page_clipboard.hpp"

#include <utility>

namespace engine {

namespace {

const char* const WorldName = "__wandelcroftClipboard";

// The most of a copy that leaves Chromium, in bytes of UTF-8: what the
// clipboard page's form takes back.
constexpr size_t LongestCopyBytes = 1 << 20;

// Reports what a copy or cut puts on the clipboard: the page's own data when
// it set some, else the selection (never that of a password field, which
// Chromium does not copy), cut to its first LongestCopyBytes. Only the user's
// copies count, and the page's own commands, not events that a page makes up.
const std::string CopyScript = R"JS(
  const selection = () => {
    const e = document.activeElement;
    if (e && e.tagName === 'INPUT' && (e.type || '').toLowerCase() === 'password') return '';
    if (e && (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA') && typeof e.selectionStart === 'number')
      return e.value.substring(e.selectionStart, e.selectionEnd);
    return String(getSelection());
  };
  const copied = (event) => {
    if (!event.isTrusted) return;
    const text = event.defaultPrevented ? event.clipboardData.getData('text/plain') : selection();
    if (text !== '') report('copied', cut(text, )JS" + std::to_string(LongestCopyBytes) + R"JS());
  };
  addEventListener('copy', copied);
  addEventListener('cut', copied);
)JS";

const IsolatedScript Script(WorldName, CopyScript, "__wandelcroftClipboardCopied");

// Runs a copy whose data is the text, unseen by the page's own listeners.
std::string writeExpression(const std::string& text) {
    return "((text) => { const put = (e) => { e.clipboardData.setData('text/plain', text); e.preventDefault(); "
           "e.stopImmediatePropagation(); }; addEventListener('copy', put, true); "
           "try { document.execCommand('copy'); } finally { removeEventListener('copy', put, true); } })(" +
           Json(text).dump() + ")";
}

}

void PageClipboard::setUp(uint64_t chromiumRun) {
    chromiumRun_ = chromiumRun;
    Script.setUp(page_);
}

void PageClipboard::onNewDocument(const std::string& frameId) {
    Script.onNewDocument(page_, frameId);
}

bool PageClipboard::onEvent(const std::string& method, const Json& params) {
    std::optional<Json> report = Script.reportOf(method, params);
    if(!report) {
        return false;
    }
    if(report->contains("copied") && report->at("copied").is_string()) {
        setClipboardTextFromPage(chromiumRun_, report->at("copied").get<std::string>());
    }
    return true;
}

void PageClipboard::beforeCopy() {
    clipboardTakenByPage(chromiumRun_);
}

void PageClipboard::beforePaste(const std::string& mainFrameId) {
    std::optional<ClipboardText> newest = clipboardTextMissingIn(chromiumRun_);
    if(!newest || newest->generation == written_) {
        return;
    }
    written_ = newest->generation;
    writing_ = true;
    // A copy needs a user's gesture.
    Json params = {{"expression", writeExpression(newest->text)}, {"userGesture", true}};
    // The page's channel keeps the page, and so this, alive until the answer.
    auto written = [this](const Json&, const std::string&) {
        writing_ = false;
        for(std::function<void()>& action : std::exchange(held_, {})) {
            action();
        }
    };
    evaluateInWorld(page_, mainFrameId, WorldName, std::move(params), written);
}

void PageClipboard::whenWritten(std::function<void()> action) {
    if(writing_) {
        held_.push_back(std::move(action));
    } else {
        action();
    }
}

}
