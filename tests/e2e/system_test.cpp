// The whole system as a user meets it: the real wandelcroft with the real
// plug-in and engine serving a local test site, and a separate headless
// Chromium as the user's browser on the plug-in's pages.

#include "system_fixture.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour SiteGreen = {0, 200, 0};
const Colour LinkBlue = {0, 0, 230};
const Colour PopupRed = {220, 0, 0};

// The site's page: a link in the top left corner, a text field below it, and
// a button that opens a popup; every block at a fixed place.
const char* const SitePage = R"HTML(<!DOCTYPE html>
<html><head><title>Test site</title><style>
body { margin: 0; background: #00c800; }
a { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }
input { position: absolute; left: 0; top: 150px; width: 300px; height: 40px; font-size: 20px; }
button { position: absolute; left: 0; top: 250px; width: 200px; height: 60px; }
</style></head><body>
<a href="/clicked">link</a>
<form action="/submitted"><input name="q"></form>
<button onclick="window.open('/popup', 'popup', 'width=400,height=300')">popup</button>
</body></html>)HTML";

const char* const PopupPage =
    "<!DOCTYPE html><html><head><title>Popup</title></head><body style=\"margin: 0; background: #dc0000\"></body></html>";

// The site's pages; positions in the user's browser are positions in the
// window's image.
class UserSession : public SystemTest {
protected:
    UserSession() {
        site_.setPage("/", SitePage);
        site_.setPage("/clicked", SitePage);
        site_.setPage("/submitted", SitePage);
        site_.setPage("/popup", PopupPage);
    }

    int waitForSiteColour(BrowserPage& page, int x, int y, Colour colour, Colour background = SiteGreen) {
        return waitForPageColour(page, x, y, colour, background);
    }
};

TEST_F(UserSession, AUserBrowsesThroughTheHostAndTheHostShutsDownOnSigint) {
    ASSERT_NO_FATAL_FAILURE(startHost());
    {
        Chromium chromium({"--disable-popup-blocking"});
        BrowserPage page(chromium);
        page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));

        // The control bar above the site's page, with the link where the page puts it.
        int barHeight = waitForSiteColour(page, 100, 50, LinkBlue);
        ASSERT_GT(barHeight, 10);
        ASSERT_LT(barHeight, 100);
        RGBImage shot = page.screenshot();
        EXPECT_FALSE(shows(shot, 300, barHeight / 2, SiteGreen)) << "no control bar above the page";
        EXPECT_TRUE(shows(shot, 300, barHeight + 120, SiteGreen));

        page.click(100, barHeight + 50);
        EXPECT_TRUE(waitFor([&]() { return site_.received("GET /clicked"); })) << host_->output();

        // Typed into the field, submitted with Enter.
        waitForSiteColour(page, 100, 50, LinkBlue);
        page.click(150, barHeight + 170);
        for(char letter : std::string("hello")) {
            page.pressKey(letter - 'a' + 'A', std::string(1, letter), std::string("Key") + (char)(letter - 'a' + 'A'),
                          std::string(1, letter));
        }
        page.pressKey(13, "Enter", "Enter", "\r");
        EXPECT_TRUE(waitFor([&]() { return site_.received("GET /submitted?q=hello"); })) << host_->output();

        // The popup arrives as a second window of the user's browser, showing the popup's page.
        waitForSiteColour(page, 100, 50, LinkBlue);
        std::vector<std::string> before = hostPageTargets(chromium);
        page.click(100, barHeight + 280);
        std::string popupTarget;
        ASSERT_TRUE(waitFor([&]() {
            for(const std::string& target : hostPageTargets(chromium)) {
                if(std::find(before.begin(), before.end(), target) == before.end()) {
                    popupTarget = target;
                }
            }
            return !popupTarget.empty();
        })) << host_->output();
        EXPECT_TRUE(site_.received("GET /popup"));
        BrowserPage popup(chromium, popupTarget);
        EXPECT_GT(waitForSiteColour(popup, 100, 50, PopupRed, PopupRed), 10);
    }

    host_->sendSignal(SIGINT);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
    std::string output = host_->output();
    size_t signalLine = output.find("Got control signal");
    size_t quitLine = output.find("Quitting CEF message loop");
    EXPECT_NE(signalLine, std::string::npos) << output;
    EXPECT_NE(quitLine, std::string::npos) << output;
    EXPECT_LT(signalLine, quitLine) << output;
    EXPECT_TRUE(host_->processesInTempDir().empty()) << "Chromium was left running";
    EXPECT_TRUE(std::filesystem::is_empty(host_->tempDir())) << "a temporary folder was left behind";
}

}
}
