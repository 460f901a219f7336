/*
 * Follows the cursor that a page wants under the pointer and passes it to the client's display
 * handler. The script above reports a CSS keyword from inside each frame; onEvent picks those
 * reports out of the page's events, maps the keyword to a CEF cursor type and compares it with
 * current_, the one state shared by all frames of the page.
 */
#include "page/cursor_tracker.hpp"

#include <map>


namespace engine {

namespace {

// Reports the cursor keyword under the pointer when it changes. The main
// frame leaves the pointer over a child frame to that frame's own script.
// Only the user's moves count: a page can send itself moves of its own.
const char* const CursorScript = R"JS(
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
    if (!event.isTrusted) return;
    const keyword = keywordAt(event);
    if (keyword === null || keyword === last) return;
    last = keyword;
    report('cursor', keyword);
  }, {capture: true, passive: true});
)JS";

const IsolatedScript Script("wandelcroft-cursor", CursorScript, "__wandelcroftCursor");

// Keywords without an entry, "default" among them, give the plain arrow: "grab" does too.
cef_cursor_type_t cursorType(const std::string& keyword) {
    static const std::map<std::string, cef_cursor_type_t> types = {
        {"pointer", CT_HAND}, {"text", CT_IBEAM}, {"crosshair", CT_CROSS}, {"wait", CT_WAIT}, {"help", CT_HELP}, {"none", CT_NONE},
    };
    auto type = types.find(keyword);
    return type == types.end() ? CT_POINTER : type->second;
}

}

void CursorTracker::setUp() {
    Script.setUp(page_);
}

void CursorTracker::onNewDocument(const std::string& frameId) {
    Script.onNewDocument(page_, frameId);
}

void CursorTracker::onEvent(const std::string& method, const Json& params) {
    std::optional<Json> report = Script.reportOf(method, params);
    // The report's shape is checked first, because at() and get() throw on a missing key or
    // another type.
    if(!report || !report->contains("cursor") || !report->at("cursor").is_string()) {
        return;
    }
    cef_cursor_type_t type = cursorType(report->at("cursor").get<std::string>());
    // The script's own check is not enough: each document starts with no last keyword, so a second
    // frame may report "pointer" again, and different keywords can share a type, as "grab" and
    // "default" do.
    if(type == current_ || !browser_.isOpen()) {
        return;
    }
    // Recorded before the handler runs, and also when there is none.
    current_ = type;
    if(CefRefPtr<CefDisplayHandler> handler = browser_.client()->GetDisplayHandler()) {
        // The host gets the type alone: the cursor handle is 0 and the custom cursor info is left
        // empty.
        handler->OnCursorChange(&browser_, 0, type, CefCursorInfo());
    }
}

}
