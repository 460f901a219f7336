/*
 * Checks what image requests do and what the images carry back. Requests bring input and the view
 * size, and one whose index is not newer than the last is refused. The image's size doubles as a
 * signal: the height modulo 3 gives the cursor, and an even width says that an action waits for an
 * iframe request. Further tests cover the quality list and, pixel by pixel, the notice drawn over
 * the picture in upload mode. Changes made by the program reach the images with a delay, so the
 * tests ask repeatedly until one shows them.
 */
#include "window_test_support.hpp"

#include "image_test_support.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

using test::Answer;
using test::TestClient;
using test::WindowFixture;
using test::WindowFixtureOptions;

using QualityList = std::optional<std::pair<std::vector<std::string>, size_t>>;

// Builds the path by hand so that a test can repeat an image index or go back to an earlier one.
// The view is fixed at 800 by 600 and the events start at index 0.
std::string imagePath(uint64_t mainIdx, uint64_t imgIdx, const std::string& events) {
    return "/image/" + std::to_string(mainIdx) + "/" + std::to_string(imgIdx) + "/1/800/600/0/" + events;
}

TEST(ImageRequest, RepeatedOrOvertakenRequestIsOutdated) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    fixture.host->takeEvents();
    ASSERT_EQ(client.get(imagePath(1, 1, "MMO_1_1/")).status, 200);
    // The added second move would be new to the window, so its absence from the record shows that
    // a refused request's events are not handled.
    Answer again = client.get(imagePath(1, 1, "MMO_1_1/MMO_2_2/"));
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, "ERROR: Outdated request");
    // Gaps are allowed: index 7 may follow 1, and from then on 5 is too old.
    ASSERT_EQ(client.get(imagePath(1, 7, "")).status, 200);
    Answer overtaken = client.get(imagePath(1, 5, "MMO_1_1/MMO_2_2/"));
    EXPECT_EQ(overtaken.status, 400);
    EXPECT_EQ(overtaken.body, "ERROR: Outdated request");
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"move 1 1 1", "resize 1 800 600"}));
}

TEST(ImageRequest, ViewSizeIsClampedAndReportedWhenItChanges) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    fixture.host->takeEvents();
    // Each side is limited to 1 to 16384, so 0 by 20000 becomes 1 by 16384. The next two requests
    // come to the same size and report nothing. The last one becomes 16384 by 1, the second
    // change.
    ASSERT_EQ(client.image("", 1, 0, 20000).status, 200);
    ASSERT_EQ(client.image("", 1, 1, 99999).status, 200);
    ASSERT_EQ(client.image("", 1, 1, 16384).status, 200);
    ASSERT_EQ(client.image("", 1, 2147483647, 0).status, 200);
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"resize 1 1 16384", "resize 1 16384 1"}));
}

TEST(ImageRequest, CursorSignalIsCarriedInTheHeight) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    // Starts with 2, not with the normal cursor's 1, so that each step has to change the height.
    // For example, 602 carries 2, since 602 is 3 * 200 + 2.
    for(int signal : {2, 0, 1}) {
        fixture.call([&]() { fixture.manager->setCursor(client.handle(), signal); });
        EXPECT_TRUE(client.imageUntil([&](size_t, size_t height) { return height % 3 == (size_t)signal; })) << signal;
    }
}

TEST(ImageRequest, UploadModeShowsTheNormalCursorWhateverTheProgramAsks) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    fixture.call([&]() { fixture.manager->setCursor(client.handle(), 2); });
    ASSERT_TRUE(client.imageUntil([](size_t, size_t height) { return height % 3 == 2; }));
    fixture.call([&]() {
        fixture.manager->startFileUpload(client.handle());
        fixture.manager->setCursor(client.handle(), 2);
    });
    // Starting an upload queues an action, so the even width shows that this image comes from
    // after the start. Its height must signal 1 although the program has just asked for 2.
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t height) { return height % 3 == 1 && width % 2 == 0; }));
}

TEST(ImageRequest, IframeSignalIsEvenWidthWhileActionsWait) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 1; }));
    // Two presses queue two actions. Each iframe request takes one, so the width stays even after
    // the first and turns odd only after the second.
    fixture.call([&]() {
        fixture.manager->clipboardButtonPressed(client.handle());
        fixture.manager->clipboardButtonPressed(client.handle());
    });
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 0; }));
    std::string opener = test::renderPage(writeClipboardOpenerHTML, ProgramNameHTMLArgs{test::TestProgramName});
    Answer first = client.iframe();
    EXPECT_EQ(first.body, opener);
    EXPECT_EQ(first.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(first.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 0; }));
    EXPECT_EQ(client.iframe().body, opener);
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 1; }));
    Answer none = client.iframe();
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.body, "OK");
    EXPECT_EQ(none.header("Content-Type"), "text/plain; charset=UTF-8");
}

TEST(ImageRequest, OutdatedIframeRequestLeavesTheActionQueued) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    fixture.call([&]() { fixture.manager->clipboardButtonPressed(client.handle()); });
    // The loaded page has index 1, so 0 is outdated. The action must survive this request, or the
    // next one would get a plain "OK".
    Answer outdated = client.get("/iframe/0/1/");
    EXPECT_EQ(outdated.status, 400);
    EXPECT_EQ(outdated.body, "ERROR: Outdated request");
    EXPECT_EQ(client.iframe().body, test::renderPage(writeClipboardOpenerHTML, ProgramNameHTMLArgs{test::TestProgramName}));
}

TEST(ImageRequest, QualityChangeReachesTheImages) {
    WindowFixtureOptions options;
    options.defaultQuality = 80;
    WindowFixture fixture(options);
    TestClient client = fixture.open();
    client.loadPage();
    QualityList query;
    fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(client.handle()); });
    ASSERT_TRUE(query);
    // Labels 10 to 100 fill positions 0 to 90 and PNG comes last at 91, which makes 92. Quality q
    // sits at position q - 10, so the default of 80 is position 70.
    ASSERT_EQ(query->first.size(), 92u);
    EXPECT_EQ(query->first.front(), "10");
    EXPECT_EQ(query->first[90], "100");
    EXPECT_EQ(query->first.back(), "PNG");
    EXPECT_EQ(query->second, 70u);
    fixture.call([&]() { fixture.manager->qualityChanged(client.handle(), 91); });
    fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(client.handle()); });
    EXPECT_EQ(query->second, 91u);
    EXPECT_TRUE(test::eventually([&]() { return client.image().header("Content-Type") == "image/png"; }));
    fixture.call([&]() { fixture.manager->qualityChanged(client.handle(), 0); });
    fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(client.handle()); });
    EXPECT_EQ(query->second, 0u);
    EXPECT_TRUE(test::eventually([&]() { return client.image().header("Content-Type") == "image/jpeg"; }));
}

TEST(ImageRequest, WindowWithoutPNGOffersNoPNG) {
    WindowFixtureOptions options;
    // The value 101 stands for PNG. For this browser the list ends at 100, so the selection falls
    // back to position 90.
    options.defaultQuality = 101;
    WindowFixture fixture(options);
    TestClient client = fixture.open("/", "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 3.1)\r\n");
    client.loadPage();
    QualityList query;
    fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(client.handle()); });
    EXPECT_EQ(query->first.size(), 91u);
    EXPECT_EQ(query->first.back(), "100");
    EXPECT_EQ(query->second, 90u);
    // Waits for an image at least 64 pixels wide before looking at the type, so that a smaller one
    // sent earlier is not what gets judged.
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width >= 64; }));
    EXPECT_EQ(client.image().header("Content-Type"), "image/jpeg");
}

// PNG keeps the pixels exact. The host's image is 400 by 150 pixels of grey
// level 100, and the client's view has the same size; in upload mode the
// image stays 400 wide (an action waits), so the notice begins at column 75
// and its Cancel button covers columns 161 to 237, rows 78 to 100.
class UploadOverlayTest : public testing::Test {
protected:
    UploadOverlayTest() : fixture(pngOptions()), client(fixture.open()) {
        fixture.host->setImage(400, 150);
        client.loadPage();
        // Tells the window that the host's picture has changed, so that it fetches the new 400 by
        // 150 one.
        fixture.call([&]() { fixture.manager->notifyViewChanged(client.handle()); });
    }

    static WindowFixtureOptions pngOptions() {
        WindowFixtureOptions options;
        options.defaultQuality = 101;
        return options;
    }

    // The grey level of a pixel of the newest image, once the image satisfies pred.
    test::RGBImage imageWhen(const std::string& events, const std::function<bool(const test::RGBImage&)>& pred) {
        test::RGBImage image;
        // Sent until a request succeeds and then cleared. The client numbers events onwards, so
        // repeating them in later polls would make them act again.
        std::string pending = events;
        EXPECT_TRUE(test::eventually([&]() {
            Answer answer = client.image(pending, 1, 400, 150);
            if(answer.status == 200) {
                pending.clear();
            }
            if(answer.header("Content-Type") != "image/png") {
                return false;
            }
            image = test::decodePNG(std::vector<uint8_t>(answer.body.begin(), answer.body.end()));
            // The width is tested first, so pred is not run on an image too narrow for the columns
            // it reads.
            return image.width >= 400 && pred(image);
        }));
        return image;
    }

    static int level(const test::RGBImage& image, size_t x, size_t y) {
        // Pixels are stored row by row in three bytes each. The first byte is enough, because the
        // picture and the notice are grey. At 161,78 in a 400 wide image the offset is 3 * (78 *
        // 400 + 161) = 94083.
        return image.pixels[3 * (y * image.width + x)];
    }

    WindowFixture fixture;
    TestClient client;
};

TEST_F(UploadOverlayTest, NoticeIsDrawnInUploadModeAndItsButtonSinksWhenPressed) {
    // Waits for the undimmed picture first, so that the later change at 0,0 is known to come from
    // upload mode.
    imageWhen("", [](const test::RGBImage& image) { return level(image, 0, 0) == 100; });
    fixture.call([&]() { fixture.manager->startFileUpload(client.handle()); });
    // Once the upload dialog's opener waits, the width is even: 400.
    test::RGBImage notice = imageWhen("", [](const test::RGBImage& image) { return image.width == 400 && level(image, 0, 0) != 100; });
    // Dimming halves the level and sets the top bit: 100 becomes 50, then 50 + 128 = 178.
    EXPECT_EQ(level(notice, 0, 0), (100 >> 1) | 0x80) << "dimmed";
    EXPECT_EQ(level(notice, 75 + 1, 10), 255) << "the notice's white edge";
    EXPECT_EQ(level(notice, 75 + 100, 10), 192) << "the notice's background";
    EXPECT_EQ(level(notice, 75 + 86, 78), 255) << "the button's raised edge";
    // The point 200,90 lies on the button. The button stays held across the next two steps: moving
    // off raises it, and letting go there must not cancel.
    test::RGBImage pressed = imageWhen("MDN_200_90_0/", [](const test::RGBImage& image) { return level(image, 75 + 86, 78) != 255; });
    EXPECT_EQ(level(pressed, 75 + 86, 78), 128) << "the button's sunken edge";
    test::RGBImage movedOff = imageWhen("MMO_10_10/", [](const test::RGBImage& image) { return level(image, 75 + 86, 78) == 255; });
    EXPECT_EQ(level(movedOff, 75 + 100, 10), 192);
    imageWhen("MUP_10_10_0/", [](const test::RGBImage& image) { return level(image, 75 + 86, 78) == 255; });
    EXPECT_FALSE(fixture.host->hasEvent("cancelupload 1"));
    fixture.call([&]() { fixture.manager->cancelFileUpload(client.handle()); });
    imageWhen("", [](const test::RGBImage& image) { return level(image, 0, 0) == 100; });
}

// The host's picture follows the view without a view-change report of its own;
// in upload mode the window fetches it anew, to place the notice.
TEST_F(UploadOverlayTest, NewViewSizeInUploadModeRedrawsTheNoticeCentred) {
    fixture.call([&]() { fixture.manager->startFileUpload(client.handle()); });
    imageWhen("", [](const test::RGBImage& image) { return image.width == 400 && level(image, 0, 0) != 100; });
    fixture.host->setImage(500, 150);
    test::RGBImage wider;
    // Polls in its own loop because imageWhen asks for a view of 400 by 150, while this test needs
    // the view to grow to 500.
    EXPECT_TRUE(test::eventually([&]() {
        Answer answer = client.image("", 1, 500, 150);
        if(answer.header("Content-Type") != "image/png") {
            return false;
        }
        wider = test::decodePNG(std::vector<uint8_t>(answer.body.begin(), answer.body.end()));
        return wider.width == 500;
    }));
    // The notice is 250 wide, so it starts at (500 - 250) / 2 = 125. Column 125 is its outer
    // border, 126 the white edge, and 124 still the dimmed picture.
    EXPECT_EQ(level(wider, 125 + 1, 10), 255) << "the notice's white edge, centred in 500 columns";
    EXPECT_EQ(level(wider, 125, 10), 192);
    EXPECT_EQ(level(wider, 124, 10), (100 >> 1) | 0x80);
}

}
}
