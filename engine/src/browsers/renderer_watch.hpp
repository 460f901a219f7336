#pragma once

// Finds a page whose renderer has stopped answering, as a desktop browser's
// hang monitor does. While the page owes an answer (a frame, input, a
// navigation the host started, its turn behind another page's frame), its
// renderer is asked a question that only its main thread answers, again
// each time it answers: the cancel of a drag never begun, which reaches no
// script of the page, and which Chromium does not hold while the page's
// navigation waits on its server, as it holds Runtime.evaluate (measured).
// A page that has owed something for the hung time without its renderer
// answering meanwhile, while Chromium itself still answers twice in a row,
// has a renderer that has stopped; so has one whose input has gone
// unacknowledged that long. A busy page that answers between its tasks, a
// large view drawn slowly, a slow server and a busy Chromium all answer in
// time; a page that loops while nothing is asked of it goes on. UI thread only.

#include <chrono>
#include <functional>
#include <memory>

#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

class RendererWatch : public std::enable_shared_from_this<RendererWatch> {
public:
    using Clock = std::chrono::steady_clock;
    // Held while an answer is owed: dropping the last copy pays it.
    using Debt = std::shared_ptr<void>;
    // Asks Chromium's browser itself (no page's session) a question.
    using AskChromium = std::function<void(DevToolsClient::Reply onReply)>;

    // How long something may be owed before the renderer is asked, and
    // between an answer and the next question while it is still owed.
    static constexpr Clock::duration DefaultAskAfter = std::chrono::seconds(3);

    // onHung runs once, when the renderer is found stopped.
    RendererWatch(PageChannel page, AskChromium askChromium, Clock::duration hungAfter, std::function<void()> onHung,
                  Clock::duration askAfter = DefaultAskAfter);

    Debt owe();
    // Input not yet acknowledged, which only the renderer's main thread
    // does: it counts on its own, whatever the questions.
    Debt oweInput();
    // Whether the renderer is asked at all: not before the page runs, nor
    // while it has none (crashed, until its next document).
    void setWatching(bool watching);
    // The page's main frame shows a new document, which a renderer that runs
    // has committed: a question to the one before may never be answered.
    void newDocument();

private:
    Debt paidBy_(void (RendererWatch::*pay)(), Debt holds);
    void paid_();
    void inputPaid_();
    // The renderer owes from now on, unanswered so far.
    void silentFromNow_();
    void checkAt_(Clock::time_point when);
    void check_();
    void ask_();
    void onAnswer_(int question);
    bool questionUnanswered_(Clock::time_point now) const;
    bool inputUnacknowledged_(Clock::time_point now) const;
    // Chromium answers a question of its own: the renderer is still silent
    // after the second, so Chromium has passed its answer on if it had one.
    void confirmHung_(int answersLeft);

    const PageChannel page_;
    const AskChromium askChromium_;
    const Clock::duration hungAfter_;
    const Clock::duration askAfter_;
    std::function<void()> onHung_;
    bool watching_ = false;
    int owed_ = 0;
    // Since when something has been owed without an answer of the renderer.
    Clock::time_point silentSince_;
    int inputsOwed_ = 0;
    Clock::time_point inputOwedSince_;
    // The question in flight to the renderer (0: none), and the last asked.
    int asking_ = 0;
    int lastQuestion_ = 0;
    bool confirming_ = false;
    // The one check posted, and when it runs.
    Clock::time_point checkPostedFor_ = Clock::time_point::max();
};

}
