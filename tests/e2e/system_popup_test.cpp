// Popups of a page through the whole system: a page that opens windows on its
// own, with no action of its user, takes no window from anyone; popups that
// their opener closes at once leave nothing behind that costs anyone.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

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
