#pragma once

// Finds a page whose renderer has stopped answering, as a desktop browser's
// hang monitor does. While the page owes an answer (a frame, input, a
// navigation the host started, its turn behind another page's frame), its
// renderer is asked a question: at once when it has not answered for a
// while, else that while after its last answer, and again each time it
// answers. The question is the cancel of a drag never begun, just outside
// the view: only the main thread of the renderer of the page's main frame
// answers it, whatever frames of other sites cover the page; it reaches no
// script of the page; Chromium does not hold it while the page's navigation
// waits on its server, as it holds Runtime.evaluate (all measured). It would
// end a drag of the user's, so nothing is asked while the user holds a mouse
// button in the page: its release counts on its own, as input does.
//
// A question left unanswered for the hung time from its sending (from when
// something began to be owed, if that is later), while Chromium itself
// still answers twice in a row, means the renderer has stopped; so does
// input unacknowledged that long. A page whose every task is shorter than
// the hung time answers in time, whoever uses or waits on it; so do a large
// view drawn slowly, a slow server and a busy Chromium; a page that loops
// while nothing is asked of it goes on. UI thread only.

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

    // How long after its last answer the renderer is asked again while
    // something is owed.
    static constexpr Clock::duration DefaultAskAfter = std::chrono::seconds(1);

    // onHung runs once, when the renderer is found stopped.
    RendererWatch(PageChannel page, AskChromium askChromium, Clock::duration hungAfter, std::function<void()> onHung,
                  Clock::duration askAfter = DefaultAskAfter);

    Debt owe();
    // Input not yet acknowledged, which only the renderer's main thread
    // does at once (a click or a key, not a move or the wheel, which wait for
    // the page's next frame): it counts on its own, whatever the questions.
    Debt oweInput();
    // Whether the renderer is asked at all: not before the page runs, nor
    // while it has none (crashed, until its next document).
    void setWatching(bool watching);
    // The page's main frame shows a new document, which a renderer that runs
    // has committed: a question to the one before is never answered
    // (measured, for a renderer replaced), and is forgotten.
    void newDocument();
    // Whether the user holds a mouse button in the page: nothing is asked meanwhile.
    void setButtonsHeld(bool held);
    // Runs each time the renderer answers (a new document counts).
    void whenAnswered(std::function<void()> onAnswer) { onAnswer_ = std::move(onAnswer); }
    // A question is on its way, unanswered so far: the renderer is busy, or has stopped.
    bool awaitsAnswer() const { return asking_ != 0; }

private:
    Debt paidBy_(void (RendererWatch::*pay)(), Debt holds);
    void paid_();
    void inputPaid_();
    void checkAt_(Clock::time_point when);
    void check_();
    void ask_();
    void onReply_(int question);
    // The renderer has answered, or a new one took its place.
    void answered_();
    // The question on its way will not be answered: forgotten.
    void dropQuestion_();
    // Since when the question on its way counts as unanswered.
    Clock::time_point silentSince_() const;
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
    std::function<void()> onAnswer_;
    bool watching_ = false;
    bool buttonsHeld_ = false;
    int owed_ = 0;
    // Since when something has been owed without a break.
    Clock::time_point owingSince_;
    int inputsOwed_ = 0;
    Clock::time_point inputOwedSince_;
    // The question on its way to the renderer (0: none), the last asked, and
    // when it was sent.
    int asking_ = 0;
    int lastQuestion_ = 0;
    Clock::time_point askedAt_;
    // When the renderer last answered (or began to be watched).
    Clock::time_point lastAnswer_;
    bool confirming_ = false;
    // The one check posted, and when it runs.
    Clock::time_point checkPostedFor_ = Clock::time_point::max();
};

}
