// Popups of a page through the whole system: a page that opens windows on its
// own, with no action of its user, takes no window from anyone.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <algorithm>
#include <stdexcept>

namespace e2e {
namespace {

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

// More tries than the host has windows.
const size_t TriesBeyondTheWindowLimit = 40;

class PagePopups : public SystemTest {
protected:
    PagePopups() {
        site_.setPage("/", PlainPage);
        site_.setPage("/loop", PopupLoopPage);
        site_.setPage("/child", PlainPage);
        site_.setPage("/tried", PlainPage);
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

}
}
