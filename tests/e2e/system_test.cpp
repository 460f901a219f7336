// The whole system as a user meets it: the real wandelcroft with the real
// plug-in and engine serving a local test site, and a separate headless
// Chromium as the user's browser on the plug-in's pages.

#include "chromium_client.hpp"
#include "host_process.hpp"
#include "test_site.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

struct Colour {
    int red;
    int green;
    int blue;
};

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

// A page that is navigating may fail a command now and then: that counts as not yet.
bool holds(const std::function<bool()>& done) {
    try {
        return done();
    } catch(const std::runtime_error&) {
        return false;
    }
}

bool waitFor(const std::function<bool()>& done, int seconds = 120) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while(!holds(done)) {
        if(std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool near(int actual, int expected) {
    return std::abs(actual - expected) <= 24;
}

bool shows(const RGBImage& shot, int x, int y, Colour colour) {
    if(x < 0 || y < 0 || (size_t)x >= shot.width || (size_t)y >= shot.height) {
        return false;
    }
    const uint8_t* pixel = &shot.pixels[3 * ((size_t)y * shot.width + (size_t)x)];
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

// The first row of column x that shows the colour, or -1.
int firstRowShowing(const RGBImage& shot, int x, Colour colour) {
    for(int y = 0; y < (int)shot.height; ++y) {
        if(shows(shot, x, y, colour)) {
            return y;
        }
    }
    return -1;
}

// Positions in the user's browser are positions in the window's image: the
// plug-in's page shows the image at its top left corner.
class SystemTest : public ::testing::Test {
protected:
    SystemTest() : port_(freeLoopbackPort()) {
        site_.setPage("/", SitePage);
        site_.setPage("/clicked", SitePage);
        site_.setPage("/submitted", SitePage);
        site_.setPage("/popup", PopupPage);
    }

    void startHost() {
        host_ = std::make_unique<HostProcess>(std::vector<std::string>{
            "--start-page=" + site_.url("/"),
            "--ovra-opt-http-listen-addr=127.0.0.1:" + std::to_string(port_),
            // Nothing but loopback is ever reached (loopback bypasses the proxy).
            "--chromium-args=proxy-server=http://127.0.0.1:9",
        });
        ASSERT_TRUE(waitFor([&]() { return isListening(port_) || !host_->running(); })) << host_->output();
        ASSERT_TRUE(host_->running()) << host_->output();
    }

    std::string hostUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // The user's pages that show the plug-in's pages.
    std::vector<std::string> hostPageTargets(Chromium& chromium) const {
        std::vector<std::string> ret;
        for(const auto& [targetId, url] : chromium.pages()) {
            if(url.rfind(hostUrl("/"), 0) == 0) {
                ret.push_back(targetId);
            }
        }
        return ret;
    }

    // Waits until the page in the window's browser area shows the colour at
    // the given place of the site's page; returns the control bar's height.
    int waitForSiteColour(BrowserPage& page, int x, int y, Colour colour, Colour background = SiteGreen) {
        int barHeight = -1;
        bool seen = waitFor([&]() {
            RGBImage shot = page.screenshot();
            barHeight = firstRowShowing(shot, 300, background);
            return barHeight > 0 && shows(shot, x, barHeight + y, colour);
        });
        EXPECT_TRUE(seen) << "the site's page never appeared in the window's image; the host said:\n" << host_->output();
        return barHeight;
    }

    TestSite site_;
    int port_;
    std::unique_ptr<HostProcess> host_;
};

TEST_F(SystemTest, AUserBrowsesThroughTheHostAndTheHostShutsDownOnSigint) {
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
