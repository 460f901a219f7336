#include "page/cursor_tracker.hpp"

#include <map>

#include "browsers/browser.hpp"

namespace engine {

namespace {

const char* const WorldName = "wandelcroft-cursor";
const char* const BindingName = "__wandelcroftCursor";

// Reports the cursor keyword under the pointer when it changes. The main
// frame leaves the pointer over a child frame to that frame's own script.
const char* const CursorScript = R"JS((() => {
  const textTypes = ['', 'text', 'search', 'url', 'tel', 'email', 'password', 'number', 'date', 'datetime-local', 'month', 'time', 'week'];
  const frames = ['IFRAME', 'FRAME', 'OBJECT', 'EMBED'];
  const editable = (e) => e.isContentEditable || e.tagName === 'TEXTAREA' ||
    (e.tagName === 'INPUT' && textTypes.includes((e.getAttribute('type') || '').toLowerCase()));
  const overText = (x, y) => {
    const caret = document.caretRangeFromPoint(x, y);
    const node = caret && caret.startContainer;
    if (!node || node.nodeType !== Node.TEXT_NODE) return false;
    const whole = document.createRange();
    whole.selectNodeContents(node);
    for (const r of whole.getClientRects()) {
      if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return true;
    }
    return false;
  };
  const keywordAt = (event) => {
    const target = event.composedPath()[0];
    if (!(target instanceof Element)) return 'default';
    if (frames.includes(target.tagName)) return null;
    const list = getComputedStyle(target).cursor.split(',');
    const keyword = list[list.length - 1].trim();
    if (keyword !== 'auto') return keyword;
    return editable(target) || overText(event.clientX, event.clientY) ? 'text' : 'default';
  };
  let last = null;
  addEventListener('mousemove', (event) => {
    const keyword = keywordAt(event);
    if (keyword === null || keyword === last) return;
    try { globalThis.__wandelcroftCursor(keyword); last = keyword; } catch (e) {}
  }, {capture: true, passive: true});
})();)JS";

cef_cursor_type_t cursorType(const std::string& keyword) {
    static const std::map<std::string, cef_cursor_type_t> types = {
        {"pointer", CT_HAND}, {"text", CT_IBEAM}, {"crosshair", CT_CROSS}, {"wait", CT_WAIT}, {"help", CT_HELP}, {"none", CT_NONE},
    };
    auto type = types.find(keyword);
    return type == types.end() ? CT_POINTER : type->second;
}

}

void CursorTracker::setUp() {
    browser_.command("Runtime.addBinding", {{"name", BindingName}, {"executionContextName", WorldName}});
    browser_.command("Page.addScriptToEvaluateOnNewDocument", {{"source", CursorScript}, {"worldName", WorldName}});
}

void CursorTracker::onEvent(const std::string& method, const Json& params) {
    if(method != "Runtime.bindingCalled" || params.value("name", "") != BindingName) {
        return;
    }
    cef_cursor_type_t type = cursorType(params.value("payload", ""));
    if(type == current_ || !browser_.isOpen()) {
        return;
    }
    current_ = type;
    if(CefRefPtr<CefDisplayHandler> handler = browser_.client()->GetDisplayHandler()) {
        handler->OnCursorChange(&browser_, 0, type, CefCursorInfo());
    }
}

}
