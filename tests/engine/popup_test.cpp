// Pages opening popups: the life-span handler decides before the popup's page
// runs, told whether a user action asked for it; an accepted popup is a
// browser of the client returned, a denied one leaves the opener working.

#include "engine_test_support.hpp"

#include <algorithm>

namespace enginetest {
namespace {

const char* const OpenerPage = R"(<html><head><title>loading</title></head>
<body style="margin:0"><div id="open" style="width:300px;height:200px"></div>
<script>
document.getElementById('open').addEventListener('click', () => {
  const popup = window.open('/popup', 'popup', 'width=300,height=200');
  document.title = 'opened ' + (popup ? 'window' : 'nothing');
});
// Input that comes before the first frame may be dropped.
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));
</script></body></html>)";

using EnginePopup = EngineTest;

TEST_F(EnginePopup, AcceptedPopupBecomesABrowserOfTheReturnedClient) {
    server_.setPage("/opener", OpenerPage);
    server_.setPage("/popup", "<html><head><title>popup page</title></head><body style='background:#00ff00'></body></html>");
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 240);
    opener->acceptPopups(true);
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener"; })) << describe(opener);
    clickAt(opener->browser()->GetHost(), 50, 50);

    ASSERT_TRUE(runUntil([&]() { return !opener->popups().empty() && opener->popups()[0]->title() == "popup page"; }))
        << describe(opener) << "\npopup: " << (opener->popups().empty() ? "none" : describe(opener->popups()[0]));
    CefRefPtr<RecordingClient> popup = opener->popups()[0];
    EXPECT_TRUE(opener->logged("OnBeforePopup " + server_.url("/popup"))) << describe(opener);
    EXPECT_EQ(popup->log().front(), "OnAfterCreated");
    ASSERT_TRUE(runUntil([&]() { return popup->pixel(100, 100).g > 200 && popup->pixel(100, 100).r < 50; })) << describe(popup);
    EXPECT_EQ(popup->frameWidth(), 320);
    EXPECT_EQ(popup->frameHeight(), 240);

    closeBrowser(popup);
    EXPECT_FALSE(opener->closed());
    closeBrowser(opener);
}

TEST_F(EnginePopup, DeniedPopupLeavesTheOpenerWorking) {
    server_.setPage("/opener", OpenerPage);
    server_.setPage("/popup", "<html><head><title>popup page</title></head></html>");
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 240);
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener"; })) << describe(opener);
    clickAt(opener->browser()->GetHost(), 50, 50);
    ASSERT_TRUE(runUntil([&]() { return opener->logged("OnBeforePopup " + server_.url("/popup")); })) << describe(opener);

    // The opener still answers input and loads pages.
    server_.setPage("/next", "<html><head><title>next</title></head></html>");
    opener->browser()->GetMainFrame()->LoadURL(server_.url("/next"));
    EXPECT_TRUE(runUntil([&]() { return opener->title() == "next"; })) << describe(opener);
    EXPECT_TRUE(opener->popups().empty());
    closeBrowser(opener);
}

// A popup opened as the page loads, and three after a click: at once, again
// at once, and from a timer the click set.
const char* const GesturePage = R"(<html><head><title>loading</title></head>
<body style="margin:0"><div id="open" style="width:300px;height:200px"></div>
<script>
window.open('/popup?load', 'load');
document.getElementById('open').addEventListener('click', () => {
  window.open('/popup?click', 'click');
  window.open('/popup?again', 'again');
  setTimeout(() => window.open('/popup?timer', 'timer'), 100);
  setTimeout(() => { document.title = 'done'; }, 1000);
});
requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));
</script></body></html>)";

// Each popup asked for, as "<query> popup user gesture yes|no".
std::vector<std::string> popupGestures(const RecordingClient& client) {
    std::vector<std::string> ret;
    const std::vector<std::string>& log = client.log();
    for(size_t i = 0; i + 1 < log.size(); ++i) {
        if(log[i].rfind("OnBeforePopup ", 0) == 0) {
            ret.push_back(log[i].substr(log[i].find('?') + 1) + " " + log[i + 1]);
        }
    }
    return ret;
}

// The host opens only popups with the gesture: a click opens one. The
// headless shell asks for every popup; Chromium's own popup blocker drops
// those without the gesture before they are asked for.
TEST_F(EnginePopup, OnlyTheFirstPopupOfAClickComesWithTheUserGesture) {
    server_.setPage("/opener", GesturePage);
    server_.setPage("/popup", "<html><head><title>popup page</title></head></html>");
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 240);
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener"; })) << describe(opener);
    clickAt(opener->browser()->GetHost(), 50, 50);
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "done"; })) << describe(opener);

    std::vector<std::string> gestures = popupGestures(*opener);
    EXPECT_EQ(std::count(gestures.begin(), gestures.end(), "click popup user gesture yes"), 1) << describe(opener);
    for(const std::string& popup : gestures) {
        EXPECT_TRUE(popup == "click popup user gesture yes" || popup.ends_with("gesture no")) << popup;
    }
    closeBrowser(opener);
}

}
}
