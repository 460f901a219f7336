// A page that animates and, again and again, runs a task shorter than the
// hung time with a short pause after it, beside another user's window of its
// Chromium process, and whose user clicks it every few seconds: it is busy,
// not stopped. Its renderer answers between its tasks, so the page is never
// ended, and it still draws once told to stop its tasks.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// The page's tasks and the pauses between them, in milliseconds.
constexpr int TaskMs = 7500;
constexpr int PauseMs = 2800;
// How long its user clicks it, and how often.
constexpr int ClickedSeconds = 60;
constexpr int ClickEverySeconds = 3;
// How long the page may take to show that it has stopped its tasks.
constexpr int StoppedShownSeconds = 60;

const Colour Green = {0, 200, 0};

// Blue, with a white square moving along its top every frame; 3 s after it
// has drawn, it tells its site of each task and runs it, again and again,
// until its site answers "/stop": then it turns green. It tells its site of
// each press.
std::string busyScript() {
    return "const square = document.createElement('div');"
           " square.style = 'position: absolute; top: 0; width: 40px; height: 40px; background: #fff';"
           " document.body.appendChild(square);"
           " let left = 0;"
           " const move = () => { left = (left + 5) % 700; square.style.left = left + 'px'; requestAnimationFrame(move); };"
           " requestAnimationFrame(move);"
           " let stopped = false;"
           " function busy() {"
           "  if (stopped) return;"
           "  const report = new XMLHttpRequest(); report.open('GET', '/task-begun', false); report.send();"
           "  const end = Date.now() + " + std::to_string(TaskMs) + "; while (Date.now() < end) {}"
           "  setTimeout(busy, " + std::to_string(PauseMs) + "); }"
           " onceDrawn(busy);"
           " addEventListener('mousedown', () => fetch('/clicked'));"
           " onceToldToGo(() => { stopped = true; document.body.style.background = '#00c800'; }, '/stop');";
}

size_t tasksBegun(const TestSite& site) {
    std::vector<std::string> all = site.requests();
    return (size_t)std::count(all.begin(), all.end(), std::string("GET /task-begun"));
}

class BusyPageClicked : public PageBesideAnotherWindow {
protected:
    BusyPageClicked() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/busy", hungPageHtml(busyScript()));
        site_.setPage("/task-begun", "");
        site_.setPage("/clicked", "");
    }

    bool isEnded() { return host_->output().find(EndingAPage) != std::string::npos || showsTheError(page_->screenshot(), barHeight_); }
};

TEST_F(BusyPageClicked, IsNeverEndedAndDrawsOn) {
    ASSERT_NO_FATAL_FAILURE(openBeside(PageHungSeconds, "/busy"));
    ASSERT_TRUE(waitFor([&]() { return tasksBegun(site_) > 0; }, 60)) << "the page's tasks never began; the host said:\n" << host_->output();

    const Clock::time_point begun = Clock::now();
    std::optional<double> endedAfter;
    for(Clock::time_point click = begun; click < begun + std::chrono::seconds(ClickedSeconds) && !endedAfter;
        click += std::chrono::seconds(ClickEverySeconds)) {
        std::this_thread::sleep_until(click);
        page_->click(ProbeX, barHeight_ + ProbeY);
        if(isEnded()) {
            endedAfter = std::chrono::duration<double>(Clock::now() - begun).count();
        }
    }
    ASSERT_FALSE(endedAfter) << "the page was found ended " << *endedAfter << " s after its tasks began (" << tasksBegun(site_)
                             << " tasks begun); the host said:\n" << host_->output();
    EXPECT_TRUE(site_.received("GET /clicked")) << "no click reached the page; the host said:\n" << host_->output();

    site_.setPage("/stop", "stop");
    ShownOrEnded stopped = waitForColourOrEnd(*page_, *host_, barHeight_, Green, StoppedShownSeconds, begun);
    EXPECT_FALSE(stopped.ended) << "the page was ended " << stopped.seconds << " s after its tasks began; the host said:\n" << host_->output();
    EXPECT_TRUE(stopped.shown) << "the page did not show that it stopped its tasks " << stopped.seconds
                               << " s after they began; the host said:\n" << host_->output();
}

}
}
