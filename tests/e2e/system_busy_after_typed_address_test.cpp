// A page whose user types an address that leaves it where it is (mailto:,
// javascript:), and that later runs a task longer than the hung time while
// nobody uses its window, is busy, not stopped: the task runs to its end.
// Once its user clicks it and it never yields, it is found all the same.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
// The page is told to go this long after the typing, and its task is this long.
constexpr int GoAfterSeconds = 3;
constexpr int TaskSeconds = 25;
// How long the task's end may take to show, and once clicked, the error.
constexpr int TaskShownSeconds = 120;
constexpr int ErrorShownSeconds = 60;

const Colour Blue = {0, 136, 255};
const Colour Green = {0, 200, 0};

// Blue; told to go, tells its site and runs one long task, then turns green
// and hangs at its next press.
std::string busyScript() {
    return "onceToldToGo(() => {"
           " const report = new XMLHttpRequest(); report.open('GET', '/task-begun', false); report.send();"
           " const end = Date.now() + " + std::to_string(TaskSeconds * 1000) + "; while (Date.now() < end) {}"
           " document.body.style.background = '#00c800'; addEventListener('mousedown', hang); });";
}

struct TypedAddress {
    const char* name;
    const char* address;
};

void PrintTo(const TypedAddress& typed, std::ostream* out) {
    *out << typed.name;
}

const TypedAddress TypedAddresses[] = {
    {"MailTo", "mailto:someone@localhost"},
    {"JavaScript", "javascript:void(0)"},
};

class BusyAfterTypedAddress : public SystemTest, public testing::WithParamInterface<TypedAddress> {
protected:
    BusyAfterTypedAddress() {
        site_.setPage("/", hungPageHtml(busyScript()));
        site_.setPage("/task-begun", "");
        site_.setPage("/hanging", "");
    }
};

TEST_P(BusyAfterTypedAddress, TheLaterLongTaskRunsToItsEndAndAHangAfterItIsStillFound) {
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}, {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, ProbeX, ProbeY, Blue, Blue);
    ASSERT_GT(barHeight, 0);

    enterAddress(page, GetParam().address);
    const Clock::time_point typed = Clock::now();
    std::this_thread::sleep_until(typed + std::chrono::seconds(GoAfterSeconds));
    site_.setPage("/go", "go");
    ShownOrEnded task = waitForColourOrEnd(page, *host_, barHeight, Green, TaskShownSeconds, typed);
    EXPECT_TRUE(site_.received("GET /task-begun")) << "the task never began; the host said:\n" << host_->output();
    ASSERT_FALSE(task.ended) << "the page was ended " << task.seconds << " s after the typing (its " << TaskSeconds << " s task told to go "
                             << GoAfterSeconds << " s after it); the host said:\n" << host_->output();
    ASSERT_TRUE(task.shown) << "the task's end was not shown " << task.seconds << " s after the typing; the host said:\n" << host_->output();

    page.click(ProbeX, barHeight + ProbeY);
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /hanging"); }, 60)) << "the click never reached the page; the host said:\n"
                                                                               << host_->output();
    const Clock::time_point hung = Clock::now();
    bool shown = waitFor([&]() { return showsTheError(page.screenshot(), barHeight); }, ErrorShownSeconds);
    EXPECT_TRUE(shown) << "the page that hung in its click handler showed no error "
                       << std::chrono::duration<double>(Clock::now() - hung).count() << " s after; the host said:\n" << host_->output();
}

INSTANTIATE_TEST_SUITE_P(TypedAddresses, BusyAfterTypedAddress, testing::ValuesIn(TypedAddresses),
                         [](const testing::TestParamInfo<TypedAddress>& info) { return std::string(info.param.name); });

}
}
