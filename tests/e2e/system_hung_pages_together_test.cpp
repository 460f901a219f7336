// Pages of one Chromium process that stop responding at the same moment are
// ended together, once the hung time has passed: the other window of that
// process is held no longer than about the hung time, and draws on.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;
using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// Ended in turn, each after a hung time of its own, five pages could hold the other window for 50
// s; the test allows 10 + 5 = 15 s.
constexpr int HungWindows = 5;
// How far apart the hung pages' ends may be, and how much longer than the
// hung time the other window may be held.
constexpr int EndsApartSeconds = 8;
constexpr int HeldBeyondHungSeconds = 5;
// How long the hung windows may take to show their errors.
constexpr int ErrorsShownSeconds = 180;

const Colour Blue = {0, 136, 255};

// Counts whole matches, repeats included, so five pages that each ask once give 5.
size_t requestsOf(const TestSite& site, const std::string& request) {
    std::vector<std::string> all = site.requests();
    return (size_t)std::count(all.begin(), all.end(), request);
}

class HungPagesOfOneProcess : public SystemTest {
protected:
    // No page is set for /go yet: the waiting pages hang only once the test sets it, which gives
    // them all one common start.
    HungPagesOfOneProcess() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/waiting", hungPageHtml(waitingScript()));
        site_.setPage("/hanging", "");
    }
};

TEST_F(HungPagesOfOneProcess, AreEndedTogetherAndTheOtherWindowIsHeldNoLongerThanAboutTheHungTime) {
    // With a single Chromium process, the hung pages and the animating window have to share it.
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}, {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
    WindowImages other(port_);
    ASSERT_TRUE(waitFor([&]() { return drawsOn(other); })) << "the animating window never drew; the host said:\n" << host_->output();

    std::vector<std::unique_ptr<WindowImages>> hung;
    // All windows are sent to the page before any is waited for, so that they load side by side.
    for(int i = 0; i < HungWindows; ++i) {
        hung.push_back(std::make_unique<WindowImages>(port_));
        hung.back()->navigate(site_.url("/waiting"));
    }
    // Found anew for each window, but the last value serves for all of them below, as every image
    // is asked for in the same size. A value of 0 or less keeps the wait going.
    int barHeight = -1;
    for(int i = 0; i < HungWindows; ++i) {
        ASSERT_TRUE(waitFor([&]() {
            RGBImage shot = decoded(hung[(size_t)i]->file(true, ImageWidth, ImageHeight));
            barHeight = firstRowShowing(shot, 300, Blue);
            return barHeight > 0 && shows(shot, ProbeX, barHeight + ProbeY, Blue);
        })) << "window " << i << " never showed its page; the host said:\n" << host_->output();
    }

    std::array<std::optional<double>, HungWindows> endedAt;
    std::vector<double> endingLines;
    std::chrono::milliseconds longestGap{0};
    {
        // Runs from before the go, so the gap includes the start of the hang.
        LongestGap gap(other);
        const Clock::time_point go = Clock::now();
        auto since = [&]() { return std::chrono::duration<double>(Clock::now() - go).count(); };
        site_.setPage("/go", "go");
        ASSERT_TRUE(waitFor([&]() { return requestsOf(site_, "GET /hanging") == HungWindows; }, 60))
            << requestsOf(site_, "GET /hanging") << " of the pages began to hang; the host said:\n" << host_->output();
        (void)waitFor([&]() {
            // A window's time is set by the first poll that finds its error; after that no more
            // images of it are fetched.
            for(size_t i = 0; i < hung.size(); ++i) {
                if(!endedAt[i] && showsTheError(decoded(hung[i]->file(true, ImageWidth, ImageHeight)), barHeight)) {
                    endedAt[i] = since();
                }
            }
            // Adds one time for each new line. Lines found by the same poll share nearly the same
            // time: with 2 noted and 4 in the output, two are added at once.
            while(endingLines.size() < occurrences(host_->output(), EndingAPage)) {
                endingLines.push_back(since());
            }
            return std::all_of(endedAt.begin(), endedAt.end(), [](const auto& at) { return at.has_value(); });
        }, ErrorsShownSeconds);
        // Stopped before the wait for late lines, so that those up to 10 s do not enter the
        // measured gap.
        longestGap = gap.stop();
        // Each ending's line, should one come after the errors.
        (void)waitFor([&]() {
            while(endingLines.size() < occurrences(host_->output(), EndingAPage)) {
                endingLines.push_back(since());
            }
            return endingLines.size() >= HungWindows;
        }, 10);
    }

    std::ostringstream ends;
    ends.precision(1);
    ends << std::fixed << "errors shown at (s after the pages were told to hang):";
    for(const auto& at : endedAt) {
        if(at) {
            ends << " " << *at;
        } else {
            ends << " never";
        }
    }
    ends << "; the host's ending lines at:";
    for(double at : endingLines) {
        ends << " " << at;
    }
    ends << "; the animating window's longest gap " << longestGap.count() << " ms";
    RecordProperty("OtherWindowsLongestGapMs", std::to_string(longestGap.count()));

    std::vector<double> shown;
    for(const auto& at : endedAt) {
        if(at) {
            shown.push_back(*at);
        }
    }
    EXPECT_EQ(shown.size(), (size_t)HungWindows) << "not every hung window showed the error; " << ends.str() << "; the host said:\n" << host_->output();
    // Errors and ending lines are judged separately, each by the spread from first to last: 11 s
    // and 14 s pass with 3, while 11 s and 21 s fail with 10. An empty list is passed over, since
    // minmax_element would give end iterators that must not be dereferenced.
    for(const std::vector<double>* times : {&shown, &endingLines}) {
        if(!times->empty()) {
            auto [first, last] = std::minmax_element(times->begin(), times->end());
            EXPECT_LE(*last - *first, EndsApartSeconds) << "the hung pages were ended one after another; " << ends.str();
        }
    }
    EXPECT_LE(longestGap, std::chrono::seconds(PageHungSeconds + HeldBeyondHungSeconds))
        << "the animating window was held too long; " << ends.str();
    // A short gap alone does not show that the window survived the endings, so it must draw once
    // more.
    EXPECT_TRUE(waitFor([&]() { return drawsOn(other); }, 60)) << "the animating window no longer draws; the host said:\n" << host_->output();
}

}
}
