// Zoom: the page is laid out for the view's size divided by the factor,
// frames keep the view's size, and a click lands on what is drawn under it.

#include <cmath>
#include <string>

#include "browsers/browser.hpp"
#include "chromium/chromium_instance.hpp"
#include "engine_test_support.hpp"

namespace enginetest {
namespace {

const int ViewWidth = 400;
const int ViewHeight = 300;

// Two squares side by side, 100 CSS pixels each; the page reports its
// viewport width and which square the mouse went down on.
const char* const ZoomPage = R"html(<html><head><title>loading</title></head>
<body style="margin:0;background:white">
<div id="red" style="position:absolute;left:0;top:0;width:100px;height:100px;background:rgb(220,30,30)"></div>
<div id="blue" style="position:absolute;left:100px;top:0;width:100px;height:100px;background:rgb(30,30,220)"></div>
<script>
let last = '';
const report = () => { document.title = 'width:' + innerWidth + last; };
addEventListener('resize', report);
for (const id of ['red', 'blue']) {
  document.getElementById(id).addEventListener('mousedown', () => { last = ' down:' + id; report(); });
}
report();
</script></body></html>)html";

// The zoom page, whose first script replaces requestAnimationFrame with one
// that never calls back.
const std::string FramelessZoomPage = std::string("<script>window.requestAnimationFrame = () => 0;</script>") + ZoomPage;

// Whether the browser's Chromium owes no answer to a command.
bool owesNothing(CefRefPtr<CefBrowser> browser) {
    std::shared_ptr<engine::ChromiumInstance> chromium = static_cast<engine::Browser*>(browser.get())->chromium();
    return chromium && chromium->client().silence() == std::chrono::steady_clock::duration::zero();
}

bool isRed(Pixel p) {
    return p.r > 180 && p.g < 80 && p.b < 80;
}

bool isBluish(Pixel p) {
    return p.b > 180 && p.r < 80 && p.g < 80;
}

void click(CefRefPtr<CefBrowserHost> host, int x, int y) {
    host->SendMouseClickEvent({x, y, 0}, MBT_LEFT, false, 1);
    host->SendMouseClickEvent({x, y, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
}

using EngineZoom = EngineTest;

TEST_F(EngineZoom, LevelsChangeLayoutAndClicksLandOnWhatIsDrawn) {
    const double levels[] = {std::log(2.0) / std::log(1.2), 0.633630669487322, -std::log(2.0) / std::log(1.2), -3, 0};
    server_.setPage("/zoom", ZoomPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(ViewWidth, ViewHeight);
    ASSERT_TRUE(openBrowser(client, server_.url("/zoom")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "width:400"; })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    for(double level : levels) {
        const double factor = std::pow(1.2, level);
        const std::string width = "width:" + std::to_string((int)std::lround(ViewWidth / factor));
        host->SetZoomLevel(level);
        EXPECT_NEAR(host->GetZoomLevel(), level, 1e-9);
        ASSERT_TRUE(runUntil([&]() { return client->title().rfind(width, 0) == 0; })) << level << ": " << describe(client);
        // Each square is drawn at its CSS place times the factor.
        const int redX = (int)(50 * factor);
        const int blueX = (int)(150 * factor);
        const int y = (int)(50 * factor);
        ASSERT_TRUE(runUntil([&]() { return isRed(client->pixel(redX, y)) && isBluish(client->pixel(blueX, y)); }))
            << level << ": " << describe(client);
        EXPECT_EQ(client->frameWidth(), ViewWidth);
        EXPECT_EQ(client->frameHeight(), ViewHeight);
        click(host, blueX, y);
        EXPECT_TRUE(runUntil([&]() { return client->title() == width + " down:blue"; })) << level << ": " << describe(client);
        click(host, redX, y);
        EXPECT_TRUE(runUntil([&]() { return client->title() == width + " down:red"; })) << level << ": " << describe(client);
    }
    closeBrowser(client);
}

// The engine's wait for the page's animation frames (after which the
// screencast begins again) is out of the page's reach. With an engine of its
// own, so that no other page has commands out.
class EngineZoomAlone : public OwnEngineTest {
protected:
    void SetUp() override { restartEngine(); }
};

TEST_F(EngineZoomAlone, APageThatReplacesAnimationFramesIsDrawnZoomedAndLeavesNoCommandUnanswered) {
    server_.setPage("/frameless", FramelessZoomPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(ViewWidth, ViewHeight);
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/frameless")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "width:400" && isBluish(client->pixel(150, 50)); })) << describe(client);
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    for(int width : {200, 400, 200}) {
        host->SetZoomLevel(std::log(400.0 / width) / std::log(1.2));
        ASSERT_TRUE(runUntil([&]() { return client->title() == "width:" + std::to_string(width); })) << describe(client);
        // Each square is 100 CSS pixels wide.
        const int scale = 400 / width;
        EXPECT_TRUE(runUntil([&]() { return isRed(client->pixel(50 * scale, 50 * scale)) && isBluish(client->pixel(150 * scale, 50 * scale)); }))
            << width << ": " << describe(client);
        // Before, the wait called the page's function and was never answered.
        ASSERT_TRUE(runUntil([&]() { return owesNothing(client->browser()); })) << width << ": a command stayed unanswered";
    }
}

TEST_F(EngineZoom, ZoomIsKeptAcrossNavigations) {
    server_.setPage("/zoom", ZoomPage);
    server_.setPage("/other", ZoomPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(ViewWidth, ViewHeight);
    ASSERT_TRUE(openBrowser(client, server_.url("/zoom")));
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetZoomLevel(std::log(2.0) / std::log(1.2));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "width:200"; })) << describe(client);
    // Another site (localhost instead of 127.0.0.1) keeps the browser's zoom.
    std::string other = server_.url("/other");
    client->browser()->GetMainFrame()->LoadURL(other.replace(other.find("127.0.0.1"), 9, "localhost"));
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + other + " 200"); })) << describe(client);
    EXPECT_TRUE(runUntil([&]() { return client->title() == "width:200"; })) << describe(client);
    EXPECT_NEAR(host->GetZoomLevel(), std::log(2.0) / std::log(1.2), 1e-9);
    closeBrowser(client);
}

TEST_F(EngineZoom, LevelsOutsideTheRangeAreLimitedAndNonNumbersIgnored) {
    server_.setPage("/zoom", ZoomPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(ViewWidth, ViewHeight);
    ASSERT_TRUE(openBrowser(client, server_.url("/zoom")));
    CefRefPtr<CefBrowserHost> host = client->browser()->GetHost();
    host->SetZoomLevel(100);
    EXPECT_NEAR(host->GetZoomLevel(), std::log(5.0) / std::log(1.2), 1e-9);
    ASSERT_TRUE(runUntil([&]() { return client->title() == "width:80"; })) << describe(client);
    host->SetZoomLevel(std::nan(""));
    EXPECT_NEAR(host->GetZoomLevel(), std::log(5.0) / std::log(1.2), 1e-9);
    host->SetZoomLevel(-100);
    EXPECT_NEAR(host->GetZoomLevel(), std::log(0.25) / std::log(1.2), 1e-9);
    ASSERT_TRUE(runUntil([&]() { return client->title() == "width:1600"; })) << describe(client);
    closeBrowser(client);
}

}
}
