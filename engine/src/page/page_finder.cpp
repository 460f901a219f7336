/*
 * Searches a page with a script in an isolated world of its main frame and hands the result to the
 * browser's find handler. A call passes through withWorld_, which reuses the world or has it made
 * while callers wait in waiting_, and then through call_, which runs the script's function and
 * passes on its value. contextId_ and creatingWorld_ hold the state: 0 and false mean no world, 0
 * and true one being made, nonzero a world with the finder defined. A navigation of the main frame
 * or a failed call sets contextId_ back to 0, and the next search makes a new world.
 */
#include "page/page_finder.hpp"

#include <cmath>
#include <utility>


namespace engine {

namespace {

const char* const WorldName = "wandelcroft-find";

// Defines the finder in its world. Text is matched as shown: hidden elements
// are skipped, white space runs count as one blank, and blocks never join.
const char* const FinderScript = R"JS((() => {
  if (globalThis.__wandelcroftFinder) return;
  const MatchesName = 'wandelcroft-find';
  const ActiveName = 'wandelcroft-find-active';
  const skipped = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'TEXTAREA', 'SELECT', 'OPTION', 'TITLE']);
  let query = null;
  let current = null;
  let anchor = null;
  let styled = false;
  // The page's text as shown, kept until the document changes.
  let shownText = null;
  new MutationObserver(() => { shownText = null; })
    .observe(document, {subtree: true, childList: true, characterData: true, attributes: true});

  const isBlank = (code) => code === 32 || code === 9 || code === 10 || code === 13 || code === 12;
  const foldChar = (c) => {
    const lower = c.toLowerCase();
    return lower.length === 1 ? lower : c;
  };
  // Lower case with every character in its place.
  const fold = (text) => {
    const lower = text.toLowerCase();
    return lower.length === text.length ? lower : Array.from(text, c => c.length === 1 ? foldChar(c) : c).join('');
  };
  const normalize = (text, matchCase) => {
    let out = '';
    let space = false;
    for (let i = 0; i < text.length; ++i) {
      if (isBlank(text.charCodeAt(i))) { if (!space) out += ' '; space = true; }
      else { out += text[i]; space = false; }
    }
    return matchCase ? out : fold(out);
  };
  const collect = () => {
    const chars = [], nodes = [], offsets = [];
    const root = document.body || document.documentElement;
    if (!root) return {text: '', nodes, offsets};
    // Per element: its block (nearest ancestor not laid out inline) and whether its text shows.
    const elements = new Map([[root, {block: root, visible: getComputedStyle(root).visibility === 'visible'}]]);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT, {acceptNode: (node) => {
      if (node.nodeType === Node.TEXT_NODE) return NodeFilter.FILTER_ACCEPT;
      if (skipped.has(node.tagName)) return NodeFilter.FILTER_REJECT;
      const style = getComputedStyle(node);
      if (style.display === 'none') return NodeFilter.FILTER_REJECT;
      const parent = elements.get(node.parentElement);
      const inline = style.display.startsWith('inline') || style.display === 'contents';
      elements.set(node, {block: inline && parent ? parent.block : node, visible: style.visibility === 'visible'});
      return NodeFilter.FILTER_SKIP;
    }});
    let lastBlock = null;
    let space = true;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = elements.get(node.parentNode);
      if (!parent || !parent.visible) continue;
      if (parent.block !== lastBlock) {
        if (chars.length) { chars.push('\n'); nodes.push(null); offsets.push(0); }
        lastBlock = parent.block;
        space = true;
      }
      const data = node.data;
      for (let i = 0; i < data.length; ++i) {
        let c = data[i];
        if (isBlank(data.charCodeAt(i))) {
          if (space) continue;
          space = true;
          c = ' ';
        } else {
          space = false;
          if (c === '\u00a0') c = ' ';
        }
        chars.push(c); nodes.push(node); offsets.push(i);
      }
    }
    return {text: chars.join(''), nodes, offsets};
  };
  const shown = (matchCase) => {
    if (!shownText) shownText = collect();
    if (!matchCase && shownText.folded === undefined) shownText.folded = fold(shownText.text);
    return shownText;
  };
  const search = (q, matchCase) => {
    const {nodes, offsets} = shown(matchCase);
    const text = matchCase ? shownText.text : shownText.folded;
    const ranges = [];
    for (let at = text.indexOf(q); at >= 0; at = text.indexOf(q, at + q.length)) {
      const last = at + q.length - 1;
      const range = document.createRange();
      range.setStart(nodes[at], offsets[at]);
      range.setEnd(nodes[last], offsets[last] + 1);
      ranges.push(range);
    }
    return ranges;
  };
  const order = (range) => {
    try { return range.compareBoundaryPoints(Range.START_TO_START, anchor); } catch (e) { return 1; }
  };
  // The active match: from the last one on (or the first one in view), one
  // further when stepping, wrapping at the ends.
  const choose = (ranges, forward, step) => {
    const n = ranges.length;
    if (!n) return -1;
    if (!anchor) {
      const inView = ranges.findIndex(r => r.getBoundingClientRect().bottom > 0);
      return forward ? Math.max(inView, 0) : n - 1;
    }
    const places = ranges.map(order);
    if (forward) {
      const i = places.findIndex(p => step ? p > 0 : p >= 0);
      return i < 0 ? 0 : i;
    }
    for (let i = n - 1; i >= 0; --i) if (step ? places[i] < 0 : places[i] <= 0) return i;
    return n - 1;
  };
  const style = () => {
    if (styled) return;
    styled = true;
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(`::highlight(${MatchesName}) { background-color: #ffff00; color: black; }
      ::highlight(${ActiveName}) { background-color: #ff9632; color: black; }`);
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  };
  const mark = (ranges, index) => {
    style();
    const matches = new Highlight();
    ranges.forEach((r, i) => { if (i !== index) matches.add(r); });
    const active = new Highlight();
    if (index >= 0) active.add(ranges[index]);
    active.priority = 1;
    CSS.highlights.set(MatchesName, matches);
    CSS.highlights.set(ActiveName, active);
  };
  const outside = (rect) => rect.top < 0 || rect.bottom > innerHeight || rect.left < 0 || rect.right > innerWidth;
  const reveal = (range) => {
    if (!outside(range.getBoundingClientRect())) return;
    const element = range.startContainer.parentElement;
    if (element) element.scrollIntoView({block: 'nearest', inline: 'nearest', behavior: 'instant'});
    const rect = range.getBoundingClientRect();
    const top = rect.top < 0 || rect.bottom > innerHeight ? rect.top - innerHeight / 2 : 0;
    const left = rect.left < 0 || rect.right > innerWidth ? rect.left - innerWidth / 2 : 0;
    scrollBy({top, left, behavior: 'instant'});
  };
  const find = (text, forward, matchCase, findNext) => {
    const q = normalize(text, matchCase);
    const same = query !== null && query.text === q && query.matchCase === matchCase;
    const ranges = q ? search(q, matchCase) : [];
    const index = choose(ranges, forward, findNext && same);
    query = {text: q, matchCase};
    current = index < 0 ? null : ranges[index];
    if (current) anchor = current;
    mark(ranges, index);
    if (!current) return {count: 0, ordinal: 0};
    reveal(current);
    const r = current.getBoundingClientRect();
    return {count: ranges.length, ordinal: index + 1, rect: {x: r.left, y: r.top, width: r.width, height: r.height}};
  };
  const stop = (clearSelection) => {
    CSS.highlights.delete(MatchesName);
    CSS.highlights.delete(ActiveName);
    const selection = getSelection();
    if (clearSelection) {
      selection.removeAllRanges();
      anchor = null;
    } else if (current) {
      selection.removeAllRanges();
      selection.addRange(current);
    }
    query = null;
    current = null;
  };
  globalThis.__wandelcroftFinder = {find, stop};
})())JS";

// Spreads one JSON array over the parameters of the named function, so "stop" with [true] runs
// stop(true) in the finder of that world.
const char* const CallFunction = "function(name, args) { return globalThis.__wandelcroftFinder[name](...args); }";

// Rounds to the nearest whole pixel: 10.5 CSS pixels at a factor of 1.5 are 15.75 and give 16.
int scaled(double cssPixels, double factor) {
    return (int)std::lround(cssPixels * factor);
}

}

// The replies keep the page, and so this, alive (see PageChannel); the browser is kept here.
void PageFinder::find(const std::string& mainFrameId, int identifier, const std::string& text, bool forward, bool matchCase, bool findNext) {
    // browser_ is a plain reference that owns nothing; this one, captured below, holds the browser
    // until the answer.
    CefRefPtr<PageBrowser> keep = &browser_;
    // The array follows the parameter order of the script's find function.
    call_(mainFrameId, "find", Json::array({text, forward, matchCase, findNext}), [this, keep, identifier](const Json& result) {
        report_(identifier, result);
    });
}

void PageFinder::stop(const std::string& mainFrameId, bool clearSelection) {
    // A document that was never searched has nothing to stop.
    if(contextId_ == 0 && !creatingWorld_) {
        return;
    }
    // While the world is still being made, this call waits behind the search that asked for it, so
    // the marks of that search are removed after they are set.
    call_(mainFrameId, "stop", Json::array({clearSelection}), [](const Json&) {});
}

void PageFinder::onEvent(const std::string& method, const Json& params) {
    // A new document of the main frame has a new world; a search that was
    // sent to the old one fails and makes the next one anew.
    if(method == "Page.frameNavigated" && !params.at("frame").contains("parentId")) {
        // A frame with a parentId is a child frame, whose navigation leaves the main frame's world
        // in place.
        contextId_ = 0;
    }
}

void PageFinder::call_(const std::string& mainFrameId, const std::string& function, const Json& arguments, Call done) {
    // The function name and arguments are captured by value, because the closure may wait for the
    // world long after this call has returned.
    withWorld_(mainFrameId, [this, function, arguments, done = std::move(done)](int contextId) {
        // The world could not be made. done still runs, so that a search reaches report_ and
        // counts as one without matches.
        if(contextId == 0) {
            done(Json());
            return;
        }
        // The script's function gets two arguments, the name and the whole array. A forward search
        // for "cat" sends "find" and ["cat", true, false, false]. With returnByValue the answer
        // holds the returned object itself instead of a handle to it.
        Json params = {{"functionDeclaration", CallFunction},
                       {"executionContextId", contextId},
                       {"arguments", Json::array({{{"value", function}}, {{"value", arguments}}})},
                       {"returnByValue", true}};
        page_.send("Runtime.callFunctionOn", std::move(params), [this, contextId, done](const Json& result, const std::string& error) {
            // Only the world that this call ran in is forgotten. If world 7 has replaced world 5
            // by the time a call to 5 fails, contextId_ stays 7.
            if(!error.empty()) {
                // The document and its world are gone.
                contextId_ = contextId_ == contextId ? 0 : contextId_;
                done(Json());
            } else {
                // The reply wraps what the script returned: "result" is the protocol's description
                // of it and "value" in there the data. stop returns nothing, so it has no "value"
                // and yields null.
                const Json& value = result.contains("result") && result["result"].is_object() ? result["result"] : Json::object();
                // A script that throws is no protocol error; it shows as exceptionDetails. It
                // yields null too, but contextId_ is kept, as the world still exists.
                done(result.contains("exceptionDetails") ? Json() : value.value("value", Json()));
            }
        });
    });
}

// Runs then at once when the world is ready, otherwise queues it. The first caller starts the
// creation, and those that come meanwhile share its outcome, in the order they came. On failure
// they get 0.
void PageFinder::withWorld_(const std::string& mainFrameId, std::function<void(int contextId)> then) {
    if(contextId_ != 0) {
        then(contextId_);
        return;
    }
    waiting_.push_back(std::move(then));
    if(creatingWorld_) {
        return;
    }
    creatingWorld_ = true;
    page_.send("Page.createIsolatedWorld", {{"frameId", mainFrameId}, {"worldName", WorldName}}, [this](const Json& result, const std::string& error) {
        // An error and a missing id both become 0, which stands for no world throughout this
        // class.
        int contextId = error.empty() ? result.value("executionContextId", 0) : 0;
        if(contextId == 0) {
            onWorld_(0);
            return;
        }
        // The finder has to be defined before onWorld_ stores the id, because from then on
        // withWorld_ passes callers straight to it. A definition that throws counts as a failed
        // creation.
        page_.send("Runtime.evaluate", {{"expression", FinderScript}, {"contextId", contextId}}, [this, contextId](const Json& result, const std::string& error) {
            onWorld_(error.empty() && !result.contains("exceptionDetails") ? contextId : 0);
        });
    });
}

// Ends a creation, with 0 when it failed. The state is set before the callers run, so one that
// comes back to withWorld_ finds the world ready or, after a failure, can start a new creation.
void PageFinder::onWorld_(int contextId) {
    creatingWorld_ = false;
    contextId_ = contextId;
    // Empties waiting_ before the loop, so a callback that queues another call adds to a fresh
    // list and not to the one being walked.
    for(const auto& then : std::exchange(waiting_, {})) {
        then(contextId);
    }
}

// Also takes the null result of a call that failed, which is reported as 0 matches, so that the
// search still ends for the handler.
void PageFinder::report_(int identifier, const Json& result) {
    // A page replaced meanwhile has no searches left to report.
    CefRefPtr<CefClient> client = browser_.isOpen() && page_.isOpen() ? browser_.client() : nullptr;
    // Both the client and its find handler may be missing; then there is nobody to tell.
    CefRefPtr<CefFindHandler> handler = client ? client->GetFindHandler() : nullptr;
    if(!handler) {
        return;
    }
    int count = result.is_object() ? result.value("count", 0) : 0;
    int ordinal = result.is_object() ? result.value("ordinal", 0) : 0;
    CefRect rect;
    // The script sends a rectangle only along with a match; without one the handler gets an empty
    // rectangle.
    if(count > 0 && result.contains("rect")) {
        const Json& r = result.at("rect");
        // The script measures in CSS pixels and the handler is given view pixels: at a factor of
        // 1.25 an x of 100 becomes 125.
        double factor = browser_.zoomFactor();
        rect = CefRect(scaled(r.value("x", 0.0), factor), scaled(r.value("y", 0.0), factor), scaled(r.value("width", 0.0), factor),
                       scaled(r.value("height", 0.0), factor));
    }
    // The ordinal counts from 1, and is 0 without a match. The last argument marks the result as
    // final, as the script counts all matches in one go.
    handler->OnFindResult(&browser_, identifier, count, rect, ordinal, true);
}

}
