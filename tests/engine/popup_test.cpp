// Pages opening popups: the life-span handler decides before the popup's page
// runs; an accepted popup is a browser of the client returned, a denied one
// leaves the opener working.

#include "engine_test_support.hpp"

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

}
}
