// Popups of a page through the whole system: a page that opens windows on its
// own, with no action of its user, takes no window from anyone; popups that
// their opener closes at once leave nothing behind that costs anyone; a popup
// closed while its opener's script runs leaves that script to end as written.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <algorithm>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

// Opens a popup every 100 ms from a timer, and tells the site of every try.
const char* const PopupLoopPage = R"HTML(<!DOCTYPE html>
<html><head><title>Popups</title></head><body style="margin: 0; background: #00c800"><script>
let n = 0;
setInterval(() => {
  n++;
  new Image().src = '/tried?' + n;
  window.open('/child?' + n, '_blank', 'width=320,height=240');
}, 100);
</script></body></html>)HTML";

const char* const PlainPage =
    "<!DOCTYPE html><html><head><title>Plain</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

int changesWithin(WindowImages& images, std::chrono::seconds time) {
    return e2e::changesWithin(images, time, ImageWidth, ImageHeight);
}

// Not the colour of the start page, nor the white of a window whose first page has not drawn.
const Colour OpenerYellow = {200, 200, 0};

// Every click opens a popup, which the page closes 500 ms later.
std::string popupClosingPage(const std::string& popupUrl) {
    return R"HTML(<!DOCTYPE html>
<html><head><title>Opener</title></head><body style="margin: 0; height: 100vh; background: #c8c800"><script>
let n = 0;
document.addEventListener('mousedown', () => {
  n++;
  new Image().src = '/clicked?' + n;
  const w = window.open(')HTML" + popupUrl + R"HTML(', '_blank');
  setTimeout(() => { w.close(); new Image().src = '/closed?' + n; }, 500);
});
</script></body></html>)HTML";
}

// A click opens a popup while none is open; a click while one is, or the
// popup's message, runs a task of 15 s that then gives the page the colour
// of its round. The site hears of the task's start and end.
const char* const BusyOpenerPage = R"HTML(<!DOCTYPE html>
<html><head><title>Opener</title></head><body style="margin: 0; height: 100vh; background: #c8c800"><script>
const colours = ['#0000e6', '#e600e6', '#00e6e6'];
let round = 0;
let popup = null;
function task() {
  round++;
  const report = new XMLHttpRequest();
  report.open('GET', '/task-started?' + round, false);
  report.send();
  const end = Date.now() + 15000;
  while (Date.now() < end) {}
  document.body.style.background = colours[round - 1];
  document.title = 'Round ' + round;
  new Image().src = '/task-ended?' + round;
}
addEventListener('mousedown', () => {
  if (popup && !popup.closed) {
    task();
  } else {
    popup = window.open('/busy-popup', '_blank', 'width=400,height=300');
  }
});
addEventListener('message', (event) => { if (event.data === 'run') task(); });
</script></body></html>)HTML";

// Green, with a small block that changes every frame; a click asks the opener to run its task.
const char* const BusyPopupPage = R"HTML(<!DOCTYPE html>
<html><head><title>Popup</title></head><body style="margin: 0; height: 100vh; background: #00c800">
<div id="block" style="position: absolute; left: 150px; top: 100px; width: 20px; height: 20px"></div><script>
let hue = 0;
const step = () => { hue = (hue + 7) % 360; block.style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };
requestAnimationFrame(step);
addEventListener('mousedown', () => opener.postMessage('run', '*'));
</script></body></html>)HTML";

const Colour RoundColours[] = {{0, 0, 230}, {230, 0, 230}, {0, 230, 230}};
const Colour PlainGreen = {0, 200, 0};

// More tries than the host has windows.
const size_t TriesBeyondTheWindowLimit = 40;

class PagePopups : public SystemTest {
protected:
    PagePopups() {
        site_.setPage("/", PlainPage);
        site_.setPage("/loop", PopupLoopPage);
        site_.setPage("/child", PlainPage);
        site_.setPage("/tried", PlainPage);
        site_.setPage("/clicked", PlainPage);
        site_.setPage("/closed", PlainPage);
        site_.setPage("/animating", AnimatingPage);
        site_.setUnanswered("/hang");
        site_.setPage("/opens-unanswered", popupClosingPage("/hang"));
        site_.setPage("/opens-blank", popupClosingPage(""));
        site_.setPage("/busy-opener", BusyOpenerPage);
        site_.setPage("/task-started", PlainPage);
        site_.setPage("/task-ended", PlainPage);
        site_.setPage("/busy-popup", BusyPopupPage);
    }

    size_t requestsStartingWith(const std::string& start) const {
        std::vector<std::string> all = site_.requests();
        return (size_t)std::count_if(all.begin(), all.end(), [&](const std::string& r) { return r.rfind(start, 0) == 0; });
    }
};

TEST_F(PagePopups, APageOpeningPopupsFromATimerOpensNoWindowAndOtherUsersStillGetTheirs) {
    // Other users' windows as old browsers show them: the images only.
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-navigation-forwarding=no"}));
    Chromium chromium;
    BrowserPage opener(chromium);
    opener.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + site_.url("/loop"))}}));
    ASSERT_TRUE(waitFor([&]() { return requestsStartingWith("GET /tried?") >= TriesBeyondTheWindowLimit; }))
        << host_->output();

    // Other users, each opening a window with "/" as an old browser does.
    for(int user = 0; user < 3; ++user) {
        try {
            WindowImages other(port_);
            EXPECT_FALSE(other.file(true, 800, 600).empty());
        } catch(const std::exception& error) {
            ADD_FAILURE() << "user " << user << ": " << error.what() << "\nafter " << requestsStartingWith("GET /child?")
                          << " popups loaded";
        }
    }
    EXPECT_EQ(host_->output().find("(popup of window"), std::string::npos) << host_->output();
}

// The host's page in the user's browser that was not among those before, or "".
std::string newHostPage(const std::vector<std::string>& before, const std::vector<std::string>& now) {
    for(const std::string& target : now) {
        if(std::find(before.begin(), before.end(), target) == before.end()) {
            return target;
        }
    }
    return "";
}

// The window of the popup that the host created last, as its log names it.
std::string lastPopupWindow(const std::string& output) {
    const std::regex creation("Creating popup window ([0-9]+) with parent");
    std::string window;
    for(auto match = std::sregex_iterator(output.begin(), output.end(), creation); match != std::sregex_iterator(); ++match) {
        window = (*match)[1].str();
    }
    return window;
}

// Whose click starts the opener's task: the opener's own, which gives the
// opener the process's frame, or the popup's, which keeps the frame with the
// animating popup.
enum class TaskClick { Opener, Popup };

struct BusyOpener {
    const char* name;
    TaskClick click;
};

void PrintTo(const BusyOpener& opener, std::ostream* out) {
    *out << opener.name;
}

class BusyOpeners : public PagePopups, public testing::WithParamInterface<BusyOpener> {};

// The popup shares its opener's renderer; its user closes it 3 s into the
// opener's task, while the task runs. However the host lets the popup's page
// go, the opener's task is not cut short, round after round.
TEST_P(BusyOpeners, APopupClosedWhileItsOpenersScriptRunsLeavesThatScriptToEndAsWritten) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-navigation-forwarding=no"}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    Chromium chromium({"--disable-popup-blocking"});
    BrowserPage opener(chromium);
    opener.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + site_.url("/busy-opener"))}}));
    int barHeight = waitForPageColour(opener, ProbeX, ProbeY, OpenerYellow, OpenerYellow);
    ASSERT_GT(barHeight, 0);

    for(int round = 1; round <= (int)std::size(RoundColours); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string popupTarget;
        std::vector<std::string> before = hostPageTargets(chromium);
        opener.click(ProbeX, barHeight + ProbeY);
        ASSERT_TRUE(waitFor([&]() { return !(popupTarget = newHostPage(before, hostPageTargets(chromium))).empty(); }))
            << "no popup reached the user; the host said:\n" << host_->output();
        BrowserPage popup(chromium, popupTarget);
        int popupBarHeight = waitForPageColour(popup, 100, 50, PlainGreen, PlainGreen);
        ASSERT_GT(popupBarHeight, 0);
        std::string popupWindow = lastPopupWindow(host_->output());
        ASSERT_FALSE(popupWindow.empty()) << host_->output();

        if(GetParam().click == TaskClick::Opener) {
            opener.click(ProbeX, barHeight + ProbeY);
        } else {
            popup.click(100, popupBarHeight + 50);
        }
        std::string ended = "GET /task-ended?" + std::to_string(round);
        ASSERT_TRUE(waitFor([&]() { return site_.received("GET /task-started?" + std::to_string(round)); })) << host_->output();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        // Leaving the window's page closes the window.
        popup.call("Page.navigate", jsonObject({{"url", "about:blank"}}));
        const std::regex popupClosed("Closing window " + popupWindow + "\\b");
        ASSERT_TRUE(waitFor([&]() { return std::regex_search(host_->output(), popupClosed); }))
            << "the popup's window was never closed; the host said:\n" << host_->output();
        EXPECT_FALSE(site_.received(ended)) << "the popup's window closed only after the task had ended";

        EXPECT_TRUE(waitFor([&]() { return site_.received(ended); })) << "the opener's task was cut short";
        ASSERT_GT(waitForPageColour(opener, ProbeX, ProbeY, RoundColours[round - 1], RoundColours[round - 1]), 0)
            << "the opener's task never showed its end";
    }
}

INSTANTIATE_TEST_SUITE_P(PagePopups, BusyOpeners,
                         testing::Values(BusyOpener{"OpenersClick", TaskClick::Opener}, BusyOpener{"PopupsClick", TaskClick::Popup}),
                         [](const testing::TestParamInfo<BusyOpener>& info) { return std::string(info.param.name); });

struct ClosedPopup {
    const char* name;
    // The opener's page.
    const char* path;
};

class ClosedPopups : public PagePopups, public testing::WithParamInterface<ClosedPopup> {};

constexpr int Clicks = 20;

// The popup that loads an address that never answers is closed before its
// frames begin; the blank one while its frames are in flight. Either way it
// must leave nothing in the frame scheduler of the process it shared with
// the other user's window.
TEST_P(ClosedPopups, PopupsClosedByTheirOpenerLeaveTheHostRunningAndTheOtherWindowDrawing) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages watched(port_);
    WindowImages opener(port_);
    watched.navigate(site_.url("/animating"));
    opener.navigate(site_.url(GetParam().path));
    ASSERT_TRUE(waitFor([&]() { return shows(decoded(opener.file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, OpenerYellow); }))
        << host_->output();
    ASSERT_TRUE(waitFor([&]() { return changesWithin(watched, std::chrono::seconds(1)) > 0; })) << host_->output();

    int changes = 0;
    try {
        for(int click = 1; click <= Clicks; ++click) {
            opener.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
            ASSERT_TRUE(waitFor([&]() { return site_.received("GET /closed?" + std::to_string(click)); }, 60))
                << "click " << click << " opened no popup that was closed; the host said:\n" << host_->output();
            changesWithin(watched, std::chrono::seconds(1));
        }
        // Past the time a running page's frames begin without a document.
        changesWithin(watched, std::chrono::seconds(4));
        changes = changesWithin(watched, std::chrono::seconds(2));
    } catch(const std::exception& error) {
        ADD_FAILURE() << "the host stopped answering (" << error.what() << ")";
    }
    ASSERT_TRUE(host_->running()) << host_->output();
    EXPECT_GT(changes, 0) << host_->output();
    // A popup that went with its frame in flight gave the frame back at once.
    EXPECT_EQ(host_->output().find("did not answer a frame in time"), std::string::npos) << host_->output();
}

INSTANTIATE_TEST_SUITE_P(PagePopups, ClosedPopups, testing::Values(ClosedPopup{"Unanswered", "/opens-unanswered"}, ClosedPopup{"Blank", "/opens-blank"}),
                         [](const testing::TestParamInfo<ClosedPopup>& info) { return std::string(info.param.name); });

}
}
