/*
 * Hangs one page beside an animating window and checks both, from the hang until the hung window
 * is closed. The constructor gives the site its pages before any window asks for them; hangThen
 * opens both windows, waits for the request that marks the hang, does the user's action and polls
 * screenshots for the outcome. Meanwhile a LongestGap watches the other window, and its result is
 * judged once the hung window has been dealt with.
 */
#include "system_hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_window_images.hpp"

#include <algorithm>
#include <chrono>

namespace e2e {

namespace {

using ambertallow::test::RGBImage;
using Clock = std::chrono::steady_clock;

// How long the hung window may take to show its error, and how much longer
// than the hung time the other window may be held.
constexpr int ErrorShownSeconds = 120;
constexpr int HeldBeyondHungSeconds = 15;

// The same colour as AnewPage's background: #00c800 is 0, 200, 0.
const Colour Green = {0, 200, 0};

// What a reload of the hung page brings.
const char* const AnewPage =
    "<!DOCTYPE html><html><head><title>Anew</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

// What Chromium logs when it loses its GPU process.
const char* const GPUProcessLost[] = {"GPU process has crashed", "GPU process exited unexpectedly"};

}

void PrintTo(const HungPage& page, std::ostream* out) {
    *out << page.name;
}

// GoogleTest appends this to the test's name, so the names must be unique and made of letters,
// digits and underscores.
std::string hungPageName(const testing::TestParamInfo<HungPage>& info) {
    return info.param.name;
}

HungPageTest::HungPageTest() {
    site_.setPage("/", AnimatingPage);
    site_.setPage("/hung", hungPageHtml(GetParam().script));
    site_.setPage("/hanging", "");
    site_.setUnanswered("/never-answers");
}

void HungPageTest::hangThen(UserAction action) {
    const HungPage& hung = GetParam();
    ASSERT_NO_FATAL_FAILURE(openBeside(PageHungSeconds, "/hung"));
    WindowImages& other = *other_;
    BrowserPage& page = *page_;
    const int barHeight = barHeight_;

    std::chrono::milliseconds longestGap{0};
    {
        // Started before the click that may cause the hang, so that the hold is measured from its
        // beginning.
        LongestGap gap(other);
        if(hung.hangsOnClick) {
            page.click(ProbeX, barHeight + ProbeY);
        }
        // The hang is known only by the requests that reach the site; an empty alsoRequested
        // leaves /hanging as the one condition.
        ASSERT_TRUE(waitFor([&]() {
            return site_.received("GET /hanging") && (hung.alsoRequested.empty() || site_.received(hung.alsoRequested));
        })) << "the page never began to hang; the host said:\n" << host_->output();
        // Exchanged only after the hang has begun, so that green can come from nothing but the
        // reload.
        site_.setPage("/hung", AnewPage);
        if(action == UserAction::Reload) {
            page.call("Page.reload", jsonObject({}));
        } else {
            page.click(ProbeX, barHeight + ProbeY);
        }
        bool ended = waitFor([&]() {
            RGBImage shot = page.screenshot();
            return showsTheError(shot, barHeight) || (action == UserAction::Reload && shows(shot, ProbeX, barHeight + ProbeY, Green));
        }, ErrorShownSeconds);
        longestGap = gap.stop();
        EXPECT_TRUE(ended) << "the hung window showed " << (action == UserAction::Reload ? "neither the error nor the page anew" : "no error")
                           << " within " << ErrorShownSeconds << " s; the host said:\n" << host_->output();
    }
    RecordProperty("OtherWindowsLongestGapMs", std::to_string(longestGap.count()));
    // At most 20 + 15 = 35 s.
    EXPECT_LE(longestGap, std::chrono::seconds(PageHungSeconds + HeldBeyondHungSeconds))
        << "the other window was held " << longestGap.count() << " ms; the host said:\n" << host_->output();

    // Leaving the window's page closes the window.
    size_t closed = occurrences(host_->output(), "Closing window ");
    // Counted before leaving the page, so that an earlier closing does not pass for this one.
    page.call("Page.navigate", jsonObject({{"url", "about:blank"}}));
    EXPECT_TRUE(waitFor([&]() { return occurrences(host_->output(), "Closing window ") > closed; }))
        << "the hung window was never closed; the host said:\n" << host_->output();
    WindowImages later(port_);
    EXPECT_TRUE(waitFor([&]() { return drawsOn(later); })) << "a window opened after it never drew; the host said:\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return drawsOn(other); }, 60)) << "the other window no longer draws; the host said:\n" << host_->output();

    std::string chromiumLog = host_->chromiumLog();
    for(const char* lost : GPUProcessLost) {
        EXPECT_EQ(chromiumLog.find(lost), std::string::npos) << chromiumLog;
    }
}

}
