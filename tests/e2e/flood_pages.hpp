#pragma once

// Pages that flood their browser once the user presses the mouse on them, as
// buggy or hostile sites do, until the window leaves them: for the system
// tests and the whole-system benchmark. Each shows white until then. The
// loops run a second at a time, so that the window can leave the page; but
// "forever", which never yields, as buggy pages do.

#include <stdexcept>
#include <string>
#include <vector>

namespace e2e {

struct FloodPage {
    // The flood's name, also the page's path under "/flood/".
    const char* name;
    std::string html;
};

inline std::string floodPageHtml(const std::string& flood) {
    return "<!DOCTYPE html><html><head><title>Flood</title></head><body style=\"margin: 0; background: #fff\"><script>\n"
           "let n = 0;\n" + flood + "\naddEventListener('mousedown', flood, {once: true});\n</script></body></html>";
}

// A second at a time, so that the window can still leave the page.
inline std::string busySeconds(const std::string& step) {
    return "const flood = () => { const end = Date.now() + 1000; while (Date.now() < end) { " + step +
           " } setTimeout(flood, 0); };";
}

// Script tasks of that many milliseconds back to back, while an animation
// frame callback shows a count (as a page's progress would).
inline std::string longTasks(int milliseconds) {
    return "const task = () => { const end = Date.now() + " + std::to_string(milliseconds) +
           "; while (Date.now() < end) {} setTimeout(task, 0); };\n"
           "const frame = () => { document.body.textContent = n++; requestAnimationFrame(frame); };\n"
           "const flood = () => { task(); requestAnimationFrame(frame); };";
}

inline const std::vector<FloodPage>& floodPages() {
    static const std::vector<FloodPage> pages = {
        // Busy only, for comparison: its own renderer's cost.
        {"busy", floodPageHtml(busySeconds(""))},
        {"console", floodPageHtml(busySeconds("console.log('x');"))},
        {"binding", floodPageHtml(busySeconds("try { __wandelcroftEngine(JSON.stringify({title: 'x' + n++})); } catch (e) {}"))},
        {"title", floodPageHtml("const flood = () => { const end = Date.now() + 1000; "
                                "const step = () => { document.title = 'x' + n++; if (Date.now() < end) queueMicrotask(step); "
                                "else setTimeout(flood, 0); }; step(); };")},
        {"history", floodPageHtml("const flood = () => setInterval(() => history.pushState(null, '', '/' + 'a'.repeat(2e6)), 200);")},
        {"forever", floodPageHtml("const flood = () => { for (;;) console.log('x'); };")},
        // Long script tasks back to back.
        {"tasks300", floodPageHtml(longTasks(300))},
        {"tasks1500", floodPageHtml(longTasks(1500))},
        // 20 kB errors, logged and thrown, as fast as the page can.
        {"errors", floodPageHtml("const big = 'e'.repeat(20000);\n"
                                 "const flood = () => { setTimeout(flood, 0); const end = Date.now() + 1000; "
                                 "while (Date.now() < end) console.error(big); throw new Error(big); };")},
    };
    return pages;
}

inline const FloodPage& floodPage(const std::string& name) {
    for(const FloodPage& page : floodPages()) {
        if(page.name == name) {
            return page;
        }
    }
    throw std::invalid_argument("no flood page " + name);
}

}
