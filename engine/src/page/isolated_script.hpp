#pragma once

// A script of the engine that runs in an isolated world of every frame's
// document, out of the page's reach, and may report to the engine through a
// binding that only that world sees. The engine leaves the Runtime domain
// off (it would send every console call and uncaught error of the page), and
// without it Chromium starts such a script only with the document's own
// scripts, and adds a binding only to the contexts that exist when it is
// asked: so after each new document the world is made, given the binding
// and runs the script, unless it ran already. A script sends at most one
// report every 50 ms; meanwhile the newest value of each kind waits, also
// until the binding is there. Used on the UI thread.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

class IsolatedScript {
public:
    // The script runs with report(kind, value) in its scope when the binding
    // is named, and with cut(text, bytes): the text cut to at most that many
    // bytes of UTF-8, never within a character, to bound what it reports;
    // without a binding it reports nothing.
    IsolatedScript(std::string world, const std::string& script, std::string binding = "");

    // The binding and the script, for every document of a page that is being set up.
    void setUp(const PageChannel& page) const;
    // A frame has a new document (Page.frameNavigated).
    void onNewDocument(const PageChannel& page, const std::string& frameId) const;
    // The kinds and values of a call of the binding (Runtime.bindingCalled),
    // as an object; none for another event or binding.
    std::optional<Json> reportOf(const std::string& method, const Json& params) const;

private:
    const std::string world_;
    const std::string binding_;
    const std::string source_;
};

// An expression for the string of the given one cut to at most that many
// bytes of UTF-8, never within a character.
std::string cutText(const std::string& expression, size_t bytes);

// Evaluates an expression (Runtime.evaluate's parameters without a context)
// in the named isolated world of the frame's document, made for it, out of
// the page's reach: the page can change none of the world's globals (such as
// requestAnimationFrame or document.title). The reply is Runtime.evaluate's,
// or the error of making the world.
void evaluateInWorld(const PageChannel& page, const std::string& frameId, const std::string& world, Json evaluateParams,
                     DevToolsClient::Reply onReply);

// The calls of bindings that one page's events may carry: whatever reaches
// the engine beyond this many a second is dropped.
class BindingCallLimit {
public:
    static constexpr int CallsPerSecond = 60;

    // Whether a call that comes now is taken.
    bool admits(std::chrono::steady_clock::time_point now);

private:
    std::chrono::steady_clock::time_point secondStart_;
    int calls_ = 0;
    bool dropping_ = false;
};

}
