// A page that never yields once it has drawn, whose user then types the
// address of a server that never answers, in Chromium (rather than the
// headless shell), which gives a frame of another site a renderer of its
// own. A frame of another site over the page's top-left corner, idle and
// answering, does not hide the hang of the main frame: the page is ended
// within a few seconds of the hung time after the typing, as one without
// the frame is, and its window shows the error.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// How much longer than the hung time the page may take to be ended, from the typing.
constexpr int EndedBeyondHungSeconds = 5;
// The user types this long after the loop began.
constexpr int TypedAfterSeconds = 3;
// How long the end is waited for (a late one is measured), and then the error.
constexpr int EndWaitedSeconds = 60;
constexpr int ErrorShownSeconds = 30;

const Colour Blue = {0, 136, 255};
const Colour Green = {0, 200, 0};

// The frame's page, green and idle.
const char* const IdleFramePage = "<!DOCTYPE html><html><body style=\"margin: 0; background: #00c800\"></body></html>";
// A point inside the frame, below the control bar.
constexpr int FrameProbeX = 150;
constexpr int FrameProbeY = 100;

// Chromium, whose frames of another site run in renderers of their own.
const char* const ChromiumWithSiteIsolation = "/usr/lib/chromium/chromium";

struct TopLeftCorner {
    const char* name;
    bool crossSiteFrame;
};

void PrintTo(const TopLeftCorner& corner, std::ostream* out) {
    *out << corner.name;
}

const TopLeftCorner Corners[] = {
    {"CrossSiteFrame", true},
    {"PageItself", false},
};

// The page's script: the frame at the address over its top-left corner (none
// when empty), then, once the frame has loaded and the page has drawn, the
// hang. The frame leaves column 300 of the window's image, where the control
// bar's height is found, to the page.
std::string hungPageScript(const std::string& frameAddress) {
    if(frameAddress.empty()) {
        return "onceDrawn(hang);";
    }
    return "const frame = document.createElement('iframe');\n"
           "frame.style = 'position: absolute; left: 0; top: 0; width: 280px; height: 200px; border: 0';\n"
           "frame.onload = () => onceDrawn(hang);\n"
           "frame.src = '" + frameAddress + "';\n"
           "document.body.appendChild(frame);";
}

// The same path on the site's other host name, another site than 127.0.0.1's.
std::string onLocalhost(const std::string& address) {
    const std::string loopback = "127.0.0.1";
    return std::string(address).replace(address.find(loopback), loopback.size(), "localhost");
}

class HungPageWithItsTopLeftCorner : public SystemTest, public testing::WithParamInterface<TopLeftCorner> {
protected:
    HungPageWithItsTopLeftCorner() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/idle", IdleFramePage);
        site_.setPage("/hung", hungPageHtml(hungPageScript(GetParam().crossSiteFrame ? site_.url("/idle") : "")));
        site_.setPage("/hanging", "");
        site_.setUnanswered("/never-answers");
    }

    // The page on localhost in the user's window, shown with its frame.
    void open() {
        ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                          {{"WANDELCROFT_CHROMIUM", ChromiumWithSiteIsolation},
                                           {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
        chromium_ = std::make_unique<Chromium>();
        page_ = std::make_unique<BrowserPage>(*chromium_);
        page_->call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + onLocalhost(site_.url("/hung")))}}));
        barHeight_ = waitForPageColour(*page_, ProbeX, ProbeY, Blue, Blue);
        ASSERT_GT(barHeight_, 0);
        if(GetParam().crossSiteFrame) {
            ASSERT_TRUE(waitFor([&]() { return shows(page_->screenshot(), FrameProbeX, barHeight_ + FrameProbeY, Green); }, 60))
                << "the frame never showed; the host said:\n" << host_->output();
        }
    }

    std::unique_ptr<Chromium> chromium_;
    std::unique_ptr<BrowserPage> page_;
    int barHeight_ = -1;
};

TEST_P(HungPageWithItsTopLeftCorner, IsEndedWithinTheHungTimeOfTheTypedAddress) {
    ASSERT_NO_FATAL_FAILURE(open());
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /hanging"); }, 60))
        << "the page never began to hang; the host said:\n" << host_->output();
    std::this_thread::sleep_for(std::chrono::seconds(TypedAfterSeconds));
    enterAddress(*page_, site_.url("/never-answers"));
    const Clock::time_point typed = Clock::now();

    std::optional<double> endedAfter;
    if(waitFor([&]() { return host_->output().find(EndingAPage) != std::string::npos || showsTheError(page_->screenshot(), barHeight_); },
               EndWaitedSeconds)) {
        endedAfter = std::chrono::duration<double>(Clock::now() - typed).count();
    }
    EXPECT_TRUE(site_.received("GET /never-answers")) << "the silent server was never asked; the host said:\n" << host_->output();
    ASSERT_TRUE(endedAfter) << "the page was not ended within " << EndWaitedSeconds << " s of the typing; the host said:\n"
                            << host_->output();
    RecordProperty("EndedAfterTypingMs", std::to_string((int)(*endedAfter * 1000)));
    EXPECT_LE(*endedAfter, PageHungSeconds + EndedBeyondHungSeconds)
        << "the page was ended " << *endedAfter << " s after the typing; the host said:\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return showsTheError(page_->screenshot(), barHeight_); }, ErrorShownSeconds))
        << "the ended page's window showed no error; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Corners, HungPageWithItsTopLeftCorner, testing::ValuesIn(Corners),
                         [](const testing::TestParamInfo<TopLeftCorner>& info) { return std::string(info.param.name); });

}
}
