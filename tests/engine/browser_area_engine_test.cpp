// The browser area driving the real engine: the page is painted into the
// window image below the control bar's rows, and the area's mouse and key
// events reach the page, which records them in its title.

#include <cstdlib>
#include <memory>
#include <string>

#include "browser_area.hpp"
#include "config.hpp"
#include "engine_test_support.hpp"
#include "globals.hpp"
#include "image_slice.hpp"

namespace enginetest {
namespace {

// Rows of the image above the page, which leaves 327 - 27 = 300 rows for the page.
const int BarHeight = 27;
const int ImageWidth = 400;
const int ImageHeight = 327;
// The value of each byte before the page paints. Its green, 7, is far from the 140 of the page's
// background, so near() tells the two apart.
const uint8_t ImageFill = 7;

// Red covers x 0 to 149 and blue x 200 to 349, both y 100 to 199. The title becomes the whole log
// joined by spaces, so the tests search it for an entry instead of comparing it.
const char* const AreaPage = R"html(<html><head><title>ready</title></head>
<body style="margin:0;background:rgb(20,140,60)">
<input id="field" style="position:absolute;left:0;top:0;width:200px;height:30px">
<div id="red" style="position:absolute;left:0;top:100px;width:150px;height:100px;background:rgb(220,30,30)"></div>
<div id="blue" style="position:absolute;left:200px;top:100px;width:150px;height:100px;background:rgb(30,30,220)"></div>
<script>
const log = [];
const rec = (s) => { log.push(s); document.title = log.join(' '); };
for(const id of ['red', 'blue']) {
  document.getElementById(id).addEventListener('mousedown', e => rec('down:' + id + '@' + e.clientX + ',' + e.clientY));
}
document.getElementById('field').addEventListener('input', e => rec('value:' + e.target.value));
</script></body></html>)html";

// Takes the browser area's render handler instead of recording frames itself.
class AreaClient : public RecordingClient {
public:
    // The view is 400 by 300, the same size as the part of the image that the test gives the area
    // as its viewport.
    explicit AreaClient(CefRefPtr<CefRenderHandler> renderHandler)
        : RecordingClient(ImageWidth, ImageHeight - BarHeight), renderHandler_(std::move(renderHandler)) {}

    // Frames go to the area this way, so the test reads its pixels from image_ and not from the
    // client.
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return renderHandler_; }

private:
    CefRefPtr<CefRenderHandler> renderHandler_;
};

struct ParentStandIn : WidgetParent {
    void onWidgetViewDirty() override {}
    void onWidgetCursorChanged() override {}
    void onWidgetTakesFocus(Widget*) override {}
    void onGlobalHotkeyPressed(GlobalHotkey) override {}
};

struct WindowStandIn : BrowserAreaEventHandler {
    void onBrowserAreaViewDirty() override { ++dirty; }
    int dirty = 0;
};

// Pixels are four bytes in the order blue, green, red, and the pitch counts pixels, not bytes.
// Each channel may be off by up to 23.
bool near(const ImageSlice& image, int x, int y, int r, int g, int b) {
    const uint8_t* pixel = image.data() + 4 * ((size_t)x + (size_t)image.pitch() * y);
    return std::abs(pixel[2] - r) < 24 && std::abs(pixel[1] - g) < 24 && std::abs(pixel[0] - b) < 24;
}

bool titleHas(const CefRefPtr<RecordingClient>& client, const std::string& text) {
    return client->title().find(text) != std::string::npos;
}

class BrowserAreaEngine : public EngineTest {
protected:
    // The fresh globals are in place before the area is made; the destructor puts the previous
    // ones back for the tests that follow.
    BrowserAreaEngine() : previousGlobals_(globals) {
        globals = std::make_shared<Globals>(std::make_shared<const Config>());
        area_ = std::make_shared<BrowserArea>(CtorTag(), parent_, window_);
    }

    ~BrowserAreaEngine() override { globals = previousGlobals_; }

    // A click at a point of the window image.
    void click(int x, int y) {
        area_->sendMouseMoveEvent(x, y);
        area_->sendMouseDownEvent(x, y, 0);
        area_->sendMouseUpEvent(x, y, 0);
    }

    void press(int key) {
        area_->sendKeyDownEvent(key);
        area_->sendKeyUpEvent(key);
    }

    // The modifier stays down around the whole press and is released last.
    void pressWith(int modifierKey, int key) {
        area_->sendKeyDownEvent(modifierKey);
        press(key);
        area_->sendKeyUpEvent(modifierKey);
    }

    std::shared_ptr<Globals> previousGlobals_;
    std::shared_ptr<ParentStandIn> parent_ = std::make_shared<ParentStandIn>();
    std::shared_ptr<WindowStandIn> window_ = std::make_shared<WindowStandIn>();
    std::shared_ptr<BrowserArea> area_;
    ImageSlice image_ = ImageSlice::createImage(ImageWidth, ImageHeight, ImageFill);
};

TEST_F(BrowserAreaEngine, PagePixelsClicksTypingAndClipboardGoThroughTheArea) {
    // The arguments are left, right, top, bottom: rows 27 to 326 of the image.
    area_->setViewport(image_.subRect(0, ImageWidth, BarHeight, ImageHeight));
    server_.setPage("/page", AreaPage);
    CefRefPtr<AreaClient> client = new AreaClient(area_->createCefRenderHandler());
    ASSERT_TRUE(openBrowser(client, server_.url("/page")));
    area_->setBrowser(client->browser());
    // Must come before the first click, because the first recorded event replaces this title.
    ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; })) << describe(client);

    // The page lies under the bar's rows, which stay as they were; the window hears of it.
    ASSERT_TRUE(runUntil([&]() {
        // In page coordinates: (380,50) is background right of the blue box, (275,150) is inside
        // blue and (75,150) inside red.
        return near(image_, 380, BarHeight + 50, 20, 140, 60) && near(image_, 275, BarHeight + 150, 30, 30, 220) &&
               near(image_, 75, BarHeight + 150, 220, 30, 30) && window_->dirty > 0;
    })) << describe(client);
    // The edges of the viewport: image row 326 is the page's last row, 299, and row 26 is the
    // bar's last, which still has its fill.
    EXPECT_TRUE(near(image_, 380, ImageHeight - 1, 20, 140, 60));
    EXPECT_TRUE(near(image_, 380, BarHeight - 1, ImageFill, ImageFill, ImageFill));

    // Image row 177 has to reach the page as y 150, with the bar's 27 rows taken off.
    click(275, BarHeight + 150);
    EXPECT_TRUE(runUntil([&]() { return titleHas(client, "down:blue@275,150"); })) << describe(client);
    click(75, BarHeight + 120);
    EXPECT_TRUE(runUntil([&]() { return titleHas(client, "down:red@75,120"); })) << describe(client);

    // Page point (100,15) lies in the text field, which takes the focus for the keys that follow.
    click(100, BarHeight + 15);
    press('h');
    pressWith(-16, 'I');
    EXPECT_TRUE(runUntil([&]() { return titleHas(client, "value:hI"); })) << describe(client);

    // Select the text, copy it, go to the end and paste it there.
    pressWith(-16, -36);
    // Copying fires no input event, so the title shows nothing of it until the paste.
    pressWith(-17, 'c');
    press(-35);
    pressWith(-17, 'v');
    // Pasting over a text still selected would give "hI" again; "hIhI" shows that the copy worked
    // and that the selection was gone.
    EXPECT_TRUE(runUntil([&]() { return titleHas(client, "value:hIhI"); })) << describe(client);

    // The area lets go of the browser before it closes.
    area_->setBrowser(nullptr);
    closeBrowser(client);
}

}
}
