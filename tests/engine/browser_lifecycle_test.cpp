// Browsers of the real Chromium: creation and closing in CEF's callback order,
// frames of the view's size that show the page, resizing.

#include "engine_test_support.hpp"

#include "cef_task.hpp"

namespace enginetest {
namespace {

// Red with a blue corner of 50 by 40: (300,180) has to be red and (10,10) blue, which a frame of a
// single colour cannot satisfy.
const char* const ColouredPage =
    "<html><head><title>coloured</title></head><body style='margin:0;background:#ff0000'>"
    "<div style='position:absolute;left:0;top:0;width:50px;height:40px;background:#0000ff'></div></body></html>";

// The order is blue, green, red, so 0, 0, 255 means red.
bool near(Pixel pixel, int b, int g, int r) {
    return std::abs(pixel.b - b) < 24 && std::abs(pixel.g - g) < 24 && std::abs(pixel.r - r) < 24;
}

using EngineBrowser = EngineTest;

TEST_F(EngineBrowser, CallbacksStartWithAfterCreatedAndEndWithOneBeforeClose) {
    server_.setPage("/page", ColouredPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "coloured"; })) << describe(client);
    closeBrowser(client);

    // front() and back() on an empty log would be undefined, so the test ends here if nothing was
    // recorded.
    ASSERT_FALSE(client->log().empty());
    EXPECT_EQ(client->log().front(), "OnAfterCreated");
    EXPECT_EQ(client->log().back(), "OnBeforeClose");
    // Together with the first and last entries, the counts show that neither callback came a
    // second time in between.
    EXPECT_EQ(client->count("OnAfterCreated"), 1u);
    EXPECT_EQ(client->count("OnBeforeClose"), 1u);
}

TEST_F(EngineBrowser, ABrowserMadeAtTheBlankPageReportsItsAddress) {
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, "about:blank"));
    // Polled, as the address may not be known yet when the browser has just been made.
    EXPECT_TRUE(runUntil([&]() { return client->browser()->GetMainFrame()->GetURL().ToString() == "about:blank"; }))
        << describe(client);
    closeBrowser(client);
}

TEST_F(EngineBrowser, CloseRightAfterCreationStillClosesOnce) {
    server_.setPage("/page", ColouredPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    // No wait for the page: the close may arrive while it still loads. The second request must not
    // bring a second OnBeforeClose.
    client->browser()->GetHost()->CloseBrowser(true);
    client->browser()->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(runUntil([&]() { return client->closed(); })) << describe(client);
    // Late events of the closed page must not reach the client.
    CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, 300);
    // Runs the loop for about 300 ms more. The task that quits it is posted first, since this call
    // blocks until then.
    CefRunMessageLoop();
    EXPECT_EQ(client->log().front(), "OnAfterCreated");
    // Checked after the extra time, so a callback logged after OnBeforeClose would be the last
    // entry and fail here.
    EXPECT_EQ(client->log().back(), "OnBeforeClose");
    EXPECT_EQ(client->count("OnBeforeClose"), 1u);
}

TEST_F(EngineBrowser, FramesHaveTheViewSizeAndShowThePage) {
    server_.setPage("/page", ColouredPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    // Waits for both colours, since an early frame may not show the page yet; the size is checked
    // on a frame that does.
    ASSERT_TRUE(runUntil([&]() { return near(client->pixel(300, 180), 0, 0, 255) && near(client->pixel(10, 10), 255, 0, 0); })) << describe(client);
    EXPECT_EQ(client->frameWidth(), 320);
    EXPECT_EQ(client->frameHeight(), 200);
    closeBrowser(client);
}

TEST_F(EngineBrowser, ResizedViewGetsFramesOfTheNewSize) {
    server_.setPage("/page", ColouredPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return near(client->pixel(300, 180), 0, 0, 255); })) << describe(client);
    // The new size has to be set first: WasResized makes CEF ask the client for its view size
    // again.
    client->setViewSize(500, 300);
    client->browser()->GetHost()->WasResized();
    EXPECT_TRUE(runUntil([&]() {
        // (490,290) lies outside the old 320 by 200 view, so red there means the page was painted
        // into the added area too.
        return client->frameWidth() == 500 && client->frameHeight() == 300 && near(client->pixel(490, 290), 0, 0, 255);
    })) << describe(client);
    closeBrowser(client);
}

TEST_F(EngineBrowser, InvalidateRepaintsTheLastFrame) {
    server_.setPage("/page", ColouredPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    ASSERT_TRUE(runUntil([&]() { return near(client->pixel(300, 180), 0, 0, 255); })) << describe(client);
    // Taken once the page shows, so that the wait below needs a paint that comes after this point.
    int paints = client->paints();
    client->browser()->GetHost()->Invalidate(PET_VIEW);
    ASSERT_TRUE(runUntil([&]() { return client->paints() > paints; })) << describe(client);
    // A new paint alone is not enough: the frame must still have both of the page's colours.
    EXPECT_TRUE(near(client->pixel(300, 180), 0, 0, 255) && near(client->pixel(10, 10), 255, 0, 0)) << "the repaint lost the page";
    closeBrowser(client);
}

}
}
