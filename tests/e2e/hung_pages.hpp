#pragma once

// Pages whose script never yields once they have drawn, in each way a user
// meets one: for the system tests and the whole-system benchmark. Each is
// blue until it hangs, and tells its site at "/hanging" just before.

#include <string>

namespace e2e {

struct HungPage {
    const char* name;
    // The page's script: onceDrawn(task) runs the task 3 s after the page has
    // drawn; onceToldToGo(task, path) runs it once its site answers the path
    // (asked every 200 ms, "/go" by default); hang() tells the site, then
    // never returns.
    std::string script;
    // The user's click starts the hang, else the page does.
    bool hangsOnClick;
    // A request besides the page's own report that shows the hang has begun, or "".
    std::string alsoRequested;
};

// What the host logs as it ends a page whose renderer has stopped.
inline const char* const EndingAPage = "has stopped responding; ending it";

inline std::string hungPageHtml(const std::string& script) {
    return R"HTML(<!DOCTYPE html>
<html><head><title>Hung</title></head><body style="margin: 0; height: 100vh; background: #08f"><script>
function hang() { const report = new XMLHttpRequest(); report.open('GET', '/hanging', false); report.send(); while (true) {} }
function onceDrawn(task) { requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(task, 3000))); }
function onceToldToGo(task, path = '/go') {
  const poll = setInterval(() => fetch(path).then((answer) => { if (answer.ok) { clearInterval(poll); task(); } }), 200);
}
)HTML" + script + "\n</script></body></html>";
}

// Its site never answers "/never-answers".
inline const HungPage HungPages[4] = {
    {"ChangesItsColour", "onceDrawn(() => { document.body.style.background = '#f80'; hang(); });", false, ""},
    {"HasNothingToDraw", "onceDrawn(hang);", false, ""},
    {"InAClickHandler", "addEventListener('mousedown', hang);", true, ""},
    {"AfterANavigationNeverAnswered", "onceDrawn(() => { location.href = '/never-answers'; hang(); });", false, "GET /never-answers"},
};

// Changes its colour, so that its frame waits, sends itself to its site's
// "/never-answers" and never yields, all in one task.
inline const HungPage GoesToASilentServerAndHangs = {
    "GoesToASilentServerAndHangs", "onceDrawn(() => { document.body.style.background = '#f80'; location.href = '/never-answers'; hang(); });",
    false, "GET /never-answers"};

// Told to go, changes its colour and never yields.
inline std::string waitingScript(const std::string& goPath = "/go") {
    return "onceToldToGo(() => { document.body.style.background = '#f80'; hang(); }, '" + goPath + "');";
}

}
