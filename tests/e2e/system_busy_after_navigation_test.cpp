// A page that starts a long task some time after a navigation within itself
// (a typed address that differs from it only in its fragment, or Back onto
// an entry it pushed), while nobody uses its window, is busy, not stopped:
// the task runs to its end even when it is longer than the hung time.

#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <functional>
#include <ostream>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// The task: begun 5 s after the navigation, busy for 30 s; how long it may take to show its end.
constexpr int TaskShownSeconds = 120;

const Colour Blue = {0, 136, 255};
const Colour Green = {0, 200, 0};

// Blue until its task has run; reports the task's beginning to its site.
std::string busyPage(bool pushesOnLoad) {
    return std::string(R"HTML(<!DOCTYPE html>
<html><head><title>Busy</title></head><body style="margin: 0; height: 100vh; background: #08f"><script>
let begun = false;
function busyLater() {
  if (begun) return;
  begun = true;
  setTimeout(() => {
    const report = new XMLHttpRequest(); report.open('GET', '/task-begun', false); report.send();
    const end = Date.now() + 30000;
    while (Date.now() < end) {}
    document.body.style.background = '#00c800';
  }, 5000);
}
addEventListener('hashchange', busyLater);
addEventListener('popstate', busyLater);
)HTML") + (pushesOnLoad ? "history.pushState(null, '', '/?pushed');\n" : "") + "</script></body></html>";
}

class BusyAfterNavigation;

struct SameDocumentNavigation {
    const char* name;
    bool pushesOnLoad;
    std::function<void(BusyAfterNavigation&, BrowserPage&)> navigate;
};

void PrintTo(const SameDocumentNavigation& navigation, std::ostream* out) {
    *out << navigation.name;
}

class BusyAfterNavigation : public SystemTest, public testing::WithParamInterface<SameDocumentNavigation> {
public:
    std::string pageUrl() const { return site_.url("/"); }
};

const SameDocumentNavigation SameDocumentNavigations[] = {
    {"TypedAddressWithAFragment", false, [](BusyAfterNavigation& test, BrowserPage& page) { enterAddress(page, test.pageUrl() + "#x"); }},
    // The control bar's Back button.
    {"BackOntoAPushedEntry", true, [](BusyAfterNavigation&, BrowserPage& page) { page.click(12, 12); }},
};

TEST_P(BusyAfterNavigation, TheTaskRunsToItsEndAndThePageIsNotEnded) {
    site_.setPage("/", busyPage(GetParam().pushesOnLoad));
    site_.setPage("/task-begun", "");
    ASSERT_NO_FATAL_FAILURE(startHost({"--show-soft-navigation-buttons=yes"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}, {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, ProbeX, ProbeY, Blue, Blue);
    ASSERT_GT(barHeight, 0);

    GetParam().navigate(*this, page);
    ShownOrEnded task = waitForColourOrEnd(page, *host_, barHeight, Green, TaskShownSeconds, Clock::now());
    EXPECT_TRUE(site_.received("GET /task-begun")) << "the task never began; the host said:\n" << host_->output();
    ASSERT_FALSE(task.ended) << "the page was ended " << task.seconds << " s after the navigation; the host said:\n" << host_->output();
    EXPECT_TRUE(task.shown) << "the task's end was not shown " << task.seconds << " s after the navigation; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(SameDocumentNavigations, BusyAfterNavigation, testing::ValuesIn(SameDocumentNavigations),
                         [](const testing::TestParamInfo<SameDocumentNavigation>& info) { return std::string(info.param.name); });

}
}
