// A page alone in its Chromium process that has stopped responding, whose
// user presses Reload and, while that reload waits on the page, Reload again,
// Back or a typed address: the second action, which Chromium may refuse at
// once, does not hide the first one's wait. The page is ended within a few
// seconds of the hung time after the first Reload, and its window shows the error.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// How much longer than the hung time the page may take to be ended, from the first Reload.
constexpr int EndedBeyondHungSeconds = 5;
// The first Reload comes this long after the loop began, the second action this long after it.
constexpr int ReloadAfterSeconds = 3;
constexpr int SecondActionAfterSeconds = 2;
// How long the end is waited for (a late one is measured), and then the error.
constexpr int EndWaitedSeconds = 60;
constexpr int ErrorShownSeconds = 30;

const Colour Blue = {0, 136, 255};
const Colour Green = {0, 200, 0};

const char* const FirstPage =
    "<!DOCTYPE html><html><head><title>First</title></head><body style=\"margin: 0; height: 100vh; background: #00c800\"></body></html>";

// The user's browser's own Reload and Back, which the plug-in passes on to the window.
void pressReload(BrowserPage& page) {
    page.call("Page.reload", jsonObject({}));
}

void pressBack(BrowserPage& page) {
    JSONObject history = page.call("Page.getNavigationHistory", jsonObject({}));
    unsigned previous = history->getValue<unsigned>("currentIndex") - 1;
    page.call("Page.navigateToHistoryEntry", jsonObject({{"entryId", history->getArray("entries")->getObject(previous)->getValue<int>("id")}}));
}

struct SecondAction {
    const char* name;
    std::function<void(BrowserPage& page, const TestSite& site)> act;
};

void PrintTo(const SecondAction& action, std::ostream* out) {
    *out << action.name;
}

const SecondAction SecondActions[] = {
    {"Reload", [](BrowserPage& page, const TestSite&) { pressReload(page); }},
    {"Back", [](BrowserPage& page, const TestSite&) { pressBack(page); }},
    {"TypedAddress", [](BrowserPage& page, const TestSite& site) { enterAddress(page, site.url("/")); }},
};

class HungPageReloadedAgain : public SystemTest, public testing::WithParamInterface<SecondAction> {
protected:
    HungPageReloadedAgain() {
        site_.setPage("/", FirstPage);
        // HungPages[0] changes its colour, then loops.
        site_.setPage("/hung", hungPageHtml(HungPages[0].script));
        site_.setPage("/hanging", "");
    }
};

TEST_P(HungPageReloadedAgain, IsEndedWithinTheHungTimeOfTheFirstReload) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    ASSERT_GT(waitForPageColour(page, ProbeX, ProbeY, Green, Green), 0);
    // The hung page has an entry before it to go back to.
    enterAddress(page, site_.url("/hung"));
    const int barHeight = waitForPageColour(page, ProbeX, ProbeY, Blue, Blue);
    ASSERT_GT(barHeight, 0);

    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /hanging"); }, 60)) << "the page never began to hang; the host said:\n"
                                                                               << host_->output();
    std::this_thread::sleep_until(Clock::now() + std::chrono::seconds(ReloadAfterSeconds));
    pressReload(page);
    const Clock::time_point reloaded = Clock::now();
    std::this_thread::sleep_until(reloaded + std::chrono::seconds(SecondActionAfterSeconds));
    GetParam().act(page, site_);

    std::optional<double> endedAfter;
    bool errorShown = false;
    if(waitFor([&]() { return host_->output().find(EndingAPage) != std::string::npos || showsTheError(page.screenshot(), barHeight); },
               EndWaitedSeconds)) {
        endedAfter = std::chrono::duration<double>(Clock::now() - reloaded).count();
        errorShown = waitFor([&]() { return showsTheError(page.screenshot(), barHeight); }, ErrorShownSeconds);
    }
    ASSERT_TRUE(endedAfter) << "the page was not ended within " << EndWaitedSeconds << " s of the first Reload; the host said:\n"
                            << host_->output();
    EXPECT_LE(*endedAfter, PageHungSeconds + EndedBeyondHungSeconds)
        << "the page was ended " << *endedAfter << " s after the first Reload; the host said:\n" << host_->output();
    EXPECT_TRUE(errorShown) << "the ended page's window showed no error; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(SecondActions, HungPageReloadedAgain, testing::ValuesIn(SecondActions),
                         [](const testing::TestParamInfo<SecondAction>& info) { return std::string(info.param.name); });

}
}
