// A page that never yields while a frame of it waits, beside another user's
// window of its Chromium process, and whose main frame goes to a server that
// never answers (its user types the address once it hangs, or the page goes
// there itself just before it loops): the wait on the server does not hide
// the hang. The page is ended within a few seconds of the hung time after the
// typing (or its loop), and the other window is held no longer than that.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// How much longer than the hung time the page may take to be ended, from the
// typing (or its loop), and the other window may be held.
constexpr int EndedBeyondHungSeconds = 5;
constexpr int HeldBeyondHungSeconds = 8;
// The user types this long after the loop began.
constexpr int TypedAfterSeconds = 3;
// How long the end is waited for (a late one is measured), and then the error.
constexpr int EndWaitedSeconds = 90;
constexpr int ErrorShownSeconds = 30;

struct SilentNavigation {
    const char* name;
    HungPage page;
    bool typedByItsUser;
};

void PrintTo(const SilentNavigation& navigation, std::ostream* out) {
    *out << navigation.name;
}

const SilentNavigation SilentNavigations[] = {
    // HungPages[0] changes its colour, then loops.
    {"TypedByItsUser", HungPages[0], true},
    {"OwnNavigationThenLoop", GoesToASilentServerAndHangs, false},
};

class HungPageGoingToASilentServer : public PageBesideAnotherWindow, public testing::WithParamInterface<SilentNavigation> {
protected:
    HungPageGoingToASilentServer() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/hung", hungPageHtml(GetParam().page.script));
        site_.setPage("/hanging", "");
        site_.setUnanswered("/never-answers");
    }
};

TEST_P(HungPageGoingToASilentServer, IsEndedWithinTheHungTimeAndHoldsTheOtherWindowNoLonger) {
    const SilentNavigation& navigation = GetParam();
    ASSERT_NO_FATAL_FAILURE(openBeside(PageHungSeconds, "/hung"));
    const char* from = navigation.typedByItsUser ? "the typing" : "its loop";

    std::optional<double> endedAfter;
    bool errorShown = false;
    std::chrono::milliseconds longestGap{0};
    {
        LongestGap gap(*other_);
        ASSERT_TRUE(waitFor([&]() {
            return site_.received("GET /hanging") && (navigation.page.alsoRequested.empty() || site_.received(navigation.page.alsoRequested));
        }, 60)) << "the page never began to hang; the host said:\n" << host_->output();
        Clock::time_point since = Clock::now();
        if(navigation.typedByItsUser) {
            std::this_thread::sleep_until(since + std::chrono::seconds(TypedAfterSeconds));
            enterAddress(*page_, site_.url("/never-answers"));
            since = Clock::now();
        }
        if(waitFor([&]() { return host_->output().find(EndingAPage) != std::string::npos || showsTheError(page_->screenshot(), barHeight_); },
                   EndWaitedSeconds)) {
            endedAfter = std::chrono::duration<double>(Clock::now() - since).count();
            errorShown = waitFor([&]() { return showsTheError(page_->screenshot(), barHeight_); }, ErrorShownSeconds);
        }
        longestGap = gap.stop();
    }
    RecordProperty("OtherWindowsLongestGapMs", std::to_string(longestGap.count()));
    EXPECT_TRUE(site_.received("GET /never-answers")) << "the silent server was never asked; the host said:\n" << host_->output();
    ASSERT_TRUE(endedAfter) << "the page was not ended within " << EndWaitedSeconds << " s of " << from << "; the other window held "
                            << longestGap.count() << " ms; the host said:\n" << host_->output();
    EXPECT_LE(*endedAfter, PageHungSeconds + EndedBeyondHungSeconds)
        << "the page was ended " << *endedAfter << " s after " << from << "; the host said:\n" << host_->output();
    EXPECT_TRUE(errorShown) << "the ended page's window showed no error; the host said:\n" << host_->output();
    EXPECT_LE(longestGap, std::chrono::seconds(PageHungSeconds + HeldBeyondHungSeconds))
        << "the other window was held " << longestGap.count() << " ms (the page ended " << *endedAfter << " s after " << from
        << "); the host said:\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return drawsOn(*other_); }, 60)) << "the other window no longer draws; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(SilentNavigations, HungPageGoingToASilentServer, testing::ValuesIn(SilentNavigations),
                         [](const testing::TestParamInfo<SilentNavigation>& info) { return std::string(info.param.name); });

}
}
