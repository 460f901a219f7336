#pragma once

// Finds a page whose renderer has stopped answering, as a desktop browser's
// hang monitor does. While the page owes an answer (a frame, input, a
// navigation the host started), its renderer is asked a question that only
// its main thread answers (Runtime.evaluate), again each time it answers;
// one left unanswered for the hung time, while Chromium itself still answers
// twice in a row, means the renderer has stopped. A busy page that answers
// between its tasks, a large view drawn slowly, a slow server and a busy
// Chromium all answer in time; a page that loops while nothing is asked of
// it goes on. UI thread only.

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
    // Whether the renderer is asked at all: not before the page runs, nor
    // while it has none (crashed, until its next document).
    void setWatching(bool watching);

private:
    void paid_();
    void checkLater_(Clock::duration delay);
    void check_();
    void ask_();
    void onAnswer_(int question);
    void onLate_(int question);
    // Chromium answers a question of its own: the renderer's is still owed
    // after the second, so Chromium has passed its answer on if it had one.
    void confirmHung_(int question, int answersLeft);

    const PageChannel page_;
    const AskChromium askChromium_;
    const Clock::duration hungAfter_;
    const Clock::duration askAfter_;
    std::function<void()> onHung_;
    bool watching_ = false;
    int owed_ = 0;
    Clock::time_point owedSince_;
    // The question in flight to the renderer (0: none), and the last asked.
    int asking_ = 0;
    int lastQuestion_ = 0;
    bool checkPosted_ = false;
};

}
