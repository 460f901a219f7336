/*
 * Checks how keys, mouse input and painted frames pass between the window and the browser engine.
 * The first tests call makeCefKeyEvent alone. The others feed window events to a BrowserArea and
 * read what reaches the text log of RecordingHost; RecordingFrame writes to the same log, so
 * clipboard commands and input keep their common order. In the other direction, frames enter
 * through the render handler and come out as pixels in an image and as dirty reports to the
 * window. Reading the log empties it and reading the dirty count resets it, so a check covers only
 * what happened since the previous reading.
 */
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_area.hpp"
#include "key.hpp"
#include "text.hpp"
#include "widget_test_support.hpp"

namespace {

// These CEF flags appear as plain numbers after the "m" in the log strings below: Shift is 2, Ctrl
// is 4 and Alt is 8, while a held right mouse button is 64.
const uint32_t Shift = EVENTFLAG_SHIFT_DOWN;
const uint32_t Ctrl = EVENTFLAG_CONTROL_DOWN;
const uint32_t Alt = EVENTFLAG_ALT_DOWN;

// A positive key is a Unicode code point, a negative one is a negated Windows key code: 'a' is 97,
// Enter is -13. modifiers is what goes in and sentModifiers what the event must carry; the two
// differ when Ctrl and Alt only served to type the character.
struct KeyCase {
    std::string name;
    int key;
    uint32_t modifiers;
    uint32_t sentModifiers;
    int windowsKeyCode;
    int character;
    int isSystemKey;
};

// '@' with Ctrl, Alt and Shift counts as typed with AltGr: Ctrl and Alt are dropped, Shift stays
// and it is no system key. 'q' and '7' with Ctrl and Alt keep both flags and are system keys.
// Characters without a table entry get key code 0, and the character field holds 16 bits, so
// 0x1F600 arrives as 0xF600. Space differs by form: -32 gives key code 32, but the character 32
// gives 0.
const std::vector<KeyCase> keyCases = {
    {"a", 'a', 0, 0, 65, 97, 0},
    {"A with Shift", 'A', Shift, Shift, 65, 65, 0},
    {"@ with AltGr", '@', Ctrl | Alt | Shift, Shift, 50, 64, 0},
    {"q with Ctrl and Alt", 'q', Ctrl | Alt, Ctrl | Alt, 81, 113, 1},
    {"7 with Ctrl and Alt", '7', Ctrl | Alt, Ctrl | Alt, 55, 55, 1},
    {"q with Alt", 'q', Alt, Alt, 81, 113, 1},
    {"c with Ctrl", 'c', Ctrl, Ctrl, 67, 99, 0},
    {"e acute", 233, 0, 0, 0, 233, 0},
    {"euro sign", 8364, 0, 0, 0, 8364, 0},
    {"beyond the BMP", 0x1F600, 0, 0, 0, 0xF600, 0},
    {"Space as key", -32, 0, 0, 32, 32, 0},
    {"Space as character", 32, 0, 0, 0, 32, 0},
    {"Enter", -13, 0, 0, 13, 13, 0},
    {"Tab", -9, 0, 0, 9, 0, 0},
    {"Backspace", -8, 0, 0, 8, 0, 0},
    {"Up", -38, 0, 0, 38, 0, 0},
    {"Num Lock", -144, 0, 0, 144, 0, 0},
    {"Alt key", -18, Alt, Alt, 18, 0, 1},
    {"F12", -123, 0, 0, 123, 0, 0},
    {"right parenthesis", ')', Shift, Shift, 48, 41, 0},
    {"tilde", '~', Shift, Shift, 192, 126, 0},
    {"double quote", '"', Shift, Shift, 222, 34, 0},
    {"question mark", '?', Shift, Shift, 191, 63, 0},
    {"vertical bar", '|', Shift, Shift, 220, 124, 0},
    {"underscore", '_', Shift, Shift, 189, 95, 0},
};

TEST(KeyEvent, KeysBecomeEngineKeyEvents) {
    for(const KeyCase& c : keyCases) {
        CefKeyEvent event = makeCefKeyEvent(c.key, c.modifiers);
        EXPECT_EQ(event.type, KEYEVENT_RAWKEYDOWN) << c.name;
        EXPECT_EQ(event.modifiers, c.sentModifiers) << c.name;
        EXPECT_EQ(event.windows_key_code, c.windowsKeyCode) << c.name;
        // The character fields are 16-bit character types; the casts compare them as numbers and
        // make a failure print numbers.
        EXPECT_EQ((int)event.character, c.character) << c.name;
        EXPECT_EQ((int)event.unmodified_character, c.character) << c.name;
        EXPECT_EQ(event.is_system_key, c.isSystemKey) << c.name;
        EXPECT_EQ(event.native_key_code, 0) << c.name;
        EXPECT_EQ(event.focus_on_editable_field, 0) << c.name;
    }
}

// The range 33 to 126 has 94 characters, so a table of 128 leaves 34 entries for keys outside it.
// A key added to the table must also change the size expected here.
TEST(KeyEvent, TableHoldsThePrintableCharactersAndTheOtherKeys) {
    EXPECT_EQ(keyCodeTable.size(), 128u);
    for(int key = 33; key <= 126; ++key) {
        EXPECT_TRUE(keyCodeTable.count(key)) << key;
    }
    // A key that is no character stands for its own Windows key code, so the table must map -13 to
    // 13.
    for(int key : nonCharKeys) {
        EXPECT_EQ(keyCodeTable.at(key), -key);
    }
}

// Code 65 belongs to the letter A, which has to be passed as a character; its negated form is
// refused by the requirement check, which ends the process.
TEST(KeyEventDeathTest, InvalidKeyIsFatal) {
    // The threadsafe style runs the test binary anew for the dying child instead of only forking,
    // so threads already running here cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(makeCefKeyEvent(-65, 0), "Requirement 'isValidKey\\(key\\)' failed");
}


using Log = std::vector<std::string>;

// Gives for example "10,3 m64": the position as the browser receives it, then the modifier flags.
std::string mouseText(const CefMouseEvent& event) {
    return std::to_string(event.x) + "," + std::to_string(event.y) + " m" + std::to_string(event.modifiers);
}

// Records the input that reaches the browser.
class RecordingHost : public CefBrowserHost {
public:
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void CloseBrowser(bool) override {}
    void WasResized() override { log.push_back("resized"); }
    void Invalidate(PaintElementType type) override { log.push_back(type == PET_VIEW ? "invalidate view" : "invalidate popup"); }
    void SetFocus(bool focus) override { log.push_back(focus ? "focus" : "blur"); }
    void SendMouseClickEvent(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) override {
        log.push_back("click " + mouseText(event) + " b" + std::to_string(type) + (mouseUp ? " up " : " down ") + std::to_string(clickCount));
    }
    void SendMouseMoveEvent(const CefMouseEvent& event, bool mouseLeave) override {
        log.push_back("move " + mouseText(event) + (mouseLeave ? " leave" : ""));
    }
    void SendMouseWheelEvent(const CefMouseEvent& event, int deltaX, int deltaY) override {
        log.push_back("wheel " + mouseText(event) + " " + std::to_string(deltaX) + " " + std::to_string(deltaY));
    }
    void SendKeyEvent(const CefKeyEvent& event) override {
        // Indexed by the event type, so the order must match CEF's enum, which starts with
        // KEYEVENT_RAWKEYDOWN at 0 and ends with KEYEVENT_CHAR at 3.
        const char* types[] = {"rawkeydown", "keydown", "keyup", "char"};
        log.push_back(std::string(types[event.type]) + " " + std::to_string(event.windows_key_code) + " c" +
                      std::to_string((int)event.character) + " m" + std::to_string(event.modifiers));
    }
    double GetZoomLevel() override { return 0; }
    void SetZoomLevel(double) override {}
    void Find(const CefString&, bool, bool, bool) override {}
    void StopFinding(bool) override {}
    CefRefPtr<CefNavigationEntry> GetVisibleNavigationEntry() override { return nullptr; }

    // Public because RecordingFrame appends to it and the fixture reads and clears it.
    Log log;

    IMPLEMENT_REFCOUNTING(RecordingHost);
};

// A frame whose clipboard commands are written to the host's log.
class RecordingFrame : public CefFrame {
public:
    explicit RecordingFrame(CefRefPtr<RecordingHost> host) : host_(std::move(host)) {}

    bool IsValid() override { return true; }
    bool IsMain() override { return true; }
    CefString GetURL() override { return CefString(); }
    void LoadURL(const CefString&) override {}
    CefRefPtr<CefBrowser> GetBrowser() override { return nullptr; }
    void Cut() override { host_->log.push_back("cut"); }
    void Copy() override { host_->log.push_back("copy"); }
    void Paste() override { host_->log.push_back("paste"); }

private:
    CefRefPtr<RecordingHost> host_;

    IMPLEMENT_REFCOUNTING(RecordingFrame);
};

// Gives the area its two ways out: input goes to the host, clipboard commands to the focused
// frame. The frame is null until a test sets one, which is itself a case under test.
class StandInBrowser : public CefBrowser {
public:
    explicit StandInBrowser(CefRefPtr<RecordingHost> host) : host_(std::move(host)) {}

    CefRefPtr<CefFrame> focusedFrame;

    CefRefPtr<CefBrowserHost> GetHost() override { return host_; }
    int GetIdentifier() override { return 1; }
    bool IsSame(CefRefPtr<CefBrowser> that) override { return that.get() == this; }
    CefRefPtr<CefFrame> GetMainFrame() override { return nullptr; }
    CefRefPtr<CefFrame> GetFocusedFrame() override { return focusedFrame; }
    bool CanGoBack() override { return false; }
    bool CanGoForward() override { return false; }
    void GoBack() override {}
    void GoForward() override {}
    void Reload() override {}
    void StopLoad() override {}
    bool IsLoading() override { return false; }

private:
    CefRefPtr<RecordingHost> host_;

    IMPLEMENT_REFCOUNTING(StandInBrowser);
};

// Counts the reports that the view has changed; dirtyReports() reads the count and sets it back to
// zero.
struct WindowStandIn : BrowserAreaEventHandler {
    void onBrowserAreaViewDirty() override { ++dirty; }
    int dirty = 0;
};

// The area starts at this row of the image, so window row 30 is browser row 3, and an image 600
// rows high leaves 573 for the area.
const int AreaTop = 27;

// Joins a BrowserArea to an 800 by 600 image filled with grey 7, a value no test paints, so
// untouched pixels can be told apart. No browser is set yet: tests that need input to arrive call
// attach() or setBrowser() themselves.
class BrowserAreaTest : public WidgetTest {
protected:
    BrowserAreaTest() {
        parent = std::make_shared<RecordingParent>();
        window = std::make_shared<WindowStandIn>();
        area = std::make_shared<BrowserArea>(CtorTag(), parent, window);
        image = ImageSlice::createImage(800, 600, 7);
        area->setViewport(image.subRect(0, 800, AreaTop, 600));
        host = new RecordingHost();
        browser = new StandInBrowser(host);
        renderHandler = area->createCefRenderHandler();
    }

    // With the pointer in the area and the focus on it.
    void attach() {
        // Setting the browser, the move and the click all leave log entries; clearing the log last
        // lets a test start from an empty one.
        area->setBrowser(browser);
        area->sendMouseMoveEvent(10, 30);
        area->sendMouseDownEvent(10, 30, 0);
        area->sendMouseUpEvent(10, 30, 0);
        host->log.clear();
    }

    Log sent() {
        Log ret = host->log;
        host->log.clear();
        return ret;
    }

    int dirtyReports() {
        // The posted tasks have to run before the count is read, or a report still waiting in the
        // queue would be missed and turn up in the next check.
        drainTasks();
        int ret = window->dirty;
        window->dirty = 0;
        return ret;
    }

    // A frame of one colour, in the engine's pixel layout.
    std::vector<uint8_t> frame(int width, int height, uint8_t value) {
        // Four bytes per pixel, all equal, so the order of the colour channels has no effect. The
        // cast makes the whole product size_t.
        return std::vector<uint8_t>(4 * (size_t)width * height, value);
    }

    void paint(PaintElementType type, const std::vector<uint8_t>& pixels, int width, int height, std::vector<CefRect> dirty = {}) {
        // Leaving out the dirty list means that the whole frame changed.
        if(dirty.empty()) {
            dirty.push_back(CefRect(0, 0, width, height));
        }
        renderHandler->OnPaint(browser, type, dirty, pixels.data(), width, height);
    }

    // Takes area coordinates, like the browser's own. One channel is enough because the frames
    // painted here are grey.
    int greyAt(int x, int y) { return std::get<0>(pixelRGB(image, x, AreaTop + y)); }

    std::shared_ptr<RecordingParent> parent;
    std::shared_ptr<WindowStandIn> window;
    std::shared_ptr<BrowserArea> area;
    // An empty image only to have an initial value; the constructor assigns the real one.
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
    CefRefPtr<RecordingHost> host;
    CefRefPtr<StandInBrowser> browser;
    CefRefPtr<CefRenderHandler> renderHandler;
};

// Once the browser is taken away, neither that change nor a later mouse press may reach the old
// host.
TEST_F(BrowserAreaTest, SettingTheBrowserAsksForTheViewSize) {
    area->setBrowser(browser);
    EXPECT_EQ(sent(), Log{"resized"});
    area->setBrowser(nullptr);
    area->sendMouseDownEvent(5, 40, 0);
    EXPECT_EQ(sent(), Log{});
}

// Button number 7 arrives as CEF's right button, type 2. The press still carries m0 and the
// release still m64, because an event shows the flags from before it took effect; the moves after
// them show the new state. Rows are shifted by AreaTop, so 30 becomes 3.
TEST_F(BrowserAreaTest, MouseButtonsAreSentWithTheFlagsHeldBefore) {
    attach();
    area->sendMouseDownEvent(10, 30, 7);
    area->sendMouseMoveEvent(11, 31);
    area->sendMouseUpEvent(12, 32, 7);
    area->sendMouseMoveEvent(13, 33);
    EXPECT_EQ(sent(), (Log{"click 10,3 m0 b2 down 1", "move 11,4 m64", "click 12,5 m64 b2 up 1", "move 13,6 m0"}));
}

// One call makes both events, and the release carries m0 although a left press came just before
// it. The wheel event then shows that no button flag stays set, and that its delta goes into the
// vertical value.
TEST_F(BrowserAreaTest, DoubleClickSendsALeftPressAndReleaseCountingTwo) {
    attach();
    area->sendMouseDoubleClickEvent(10, 30);
    area->sendMouseWheelEvent(10, 30, -120);
    EXPECT_EQ(sent(), (Log{"click 10,3 m0 b0 down 2", "click 10,3 m0 b0 up 2", "wheel 10,3 m0 0 -120"}));
}

// Enter has a character and so gets a char event between key down and key up; the left arrow, -37,
// has none and gets two events. Shift's own press carries m0 and its release m2, the same rule as
// for mouse buttons: flags show the state before the event.
TEST_F(BrowserAreaTest, KeysBecomeKeyDownCharacterAndKeyUpEvents) {
    attach();
    area->sendKeyDownEvent(-13);
    area->sendKeyUpEvent(-13);
    area->sendKeyDownEvent(-37);
    area->sendKeyUpEvent(-37);
    EXPECT_EQ(sent(), (Log{"rawkeydown 13 c13 m0", "char 13 c13 m0", "keyup 13 c13 m0", "rawkeydown 37 c0 m0", "keyup 37 c0 m0"}));
    area->sendKeyDownEvent(-16);
    area->sendKeyDownEvent('A');
    area->sendKeyUpEvent('A');
    area->sendKeyUpEvent(-16);
    EXPECT_EQ(sent(), (Log{"rawkeydown 16 c0 m0", "rawkeydown 65 c65 m2", "char 65 c65 m2", "keyup 65 c65 m2", "keyup 16 c0 m2"}));
}

// While Ctrl is held, c, x and v in either case become commands to the focused frame and send no
// key event, not even when there is no frame to take them. Holding Shift as well does not change
// this, as the V shows. After Ctrl is released, c is an ordinary key again.
TEST_F(BrowserAreaTest, CtrlXCVGoToTheFocusedFrameInsteadOfThePage) {
    attach();
    area->sendKeyDownEvent(-17);
    sent();
    area->sendKeyDownEvent('c');
    EXPECT_EQ(sent(), Log{}) << "no focused frame: nothing at all";
    // The frame shares the host's log, so the expected list can place the Shift press between the
    // cut and the paste.
    browser->focusedFrame = new RecordingFrame(host);
    area->sendKeyDownEvent('c');
    area->sendKeyDownEvent('X');
    area->sendKeyDownEvent(-16);
    area->sendKeyDownEvent('V');
    EXPECT_EQ(sent(), (Log{"copy", "cut", "rawkeydown 16 c0 m4", "paste"}));
    area->sendKeyUpEvent(-16);
    area->sendKeyUpEvent(-17);
    sent();
    area->sendKeyDownEvent('c');
    EXPECT_EQ(sent(), (Log{"rawkeydown 67 c99 m0", "char 99 c99 m0"}));
}

// The click before the Shift press puts the focus on the area while no browser is set. Shift then
// goes down unseen by any browser, yet the first move after attach() carries m2; without such
// tracking the page would miss a key held since before it was attached.
TEST_F(BrowserAreaTest, ModifiersAreTrackedAlsoWithoutABrowser) {
    area->sendMouseDownEvent(10, 30, 0);
    area->sendMouseUpEvent(10, 30, 0);
    area->sendKeyDownEvent(-16);
    attach();
    area->sendMouseMoveEvent(20, 40);
    area->sendKeyUpEvent(-16);
    area->sendMouseMoveEvent(21, 40);
    EXPECT_EQ(sent(), (Log{"move 20,13 m2", "keyup 16 c0 m2", "move 21,13 m0"}));
}

// Each of the two calls invalidates the view and then the popup, which makes four entries. Nothing
// is drawn at once: the new look comes with the engine's next paint.
TEST_F(BrowserAreaTest, ErrorChangesAskForARepaintOnly) {
    attach();
    area->showError("x");
    area->clearError();
    EXPECT_EQ(sent(), (Log{"invalidate view", "invalidate popup", "invalidate view", "invalidate popup"}));
}

// Before any mouse event the pointer counts as outside, at window position -1,-1; minus AreaTop
// this gives -1,-28, marked as a leave. After the click at 50,100 the area has the focus and the
// pointer is at 50,73.
TEST_F(BrowserAreaTest, SyncSendsFocusAndThePointerInAreaCoordinates) {
    area->setBrowser(browser);
    sent();
    area->syncBrowserInputState();
    EXPECT_EQ(sent(), (Log{"blur", "move -1,-28 m0 leave"}));
    area->sendMouseMoveEvent(50, 100);
    area->sendMouseDownEvent(50, 100, 0);
    area->sendMouseUpEvent(50, 100, 0);
    sent();
    area->syncBrowserInputState();
    EXPECT_EQ(sent(), (Log{"focus", "move 50,73 m0"}));
}

// An empty viewport still gives a view of 64 by 64, so the engine is never asked for a view
// without pixels.
TEST_F(BrowserAreaTest, ViewRectIsTheAreaClampedTo64To4096) {
    CefRect rect;
    renderHandler->GetViewRect(browser, rect);
    EXPECT_EQ(rect, CefRect(0, 0, 800, 573));
    area->setViewport(image.subRect(0, 0, 0, 0));
    renderHandler->GetViewRect(browser, rect);
    EXPECT_EQ(rect, CefRect(0, 0, 64, 64));
    CefScreenInfo info;
    // Starts at 2 so that the expected 1 can only come from the handler.
    info.device_scale_factor = 2.0f;
    EXPECT_TRUE(renderHandler->GetScreenInfo(browser, info));
    EXPECT_EQ(info.device_scale_factor, 1.0f);
    EXPECT_EQ(info.rect, CefRect(0, 0, 64, 64));
    EXPECT_EQ(info.available_rect, CefRect(0, 0, 64, 64));
}

// The view is wider than the 30-column image but shorter than its 5000 rows. So columns 30 to 63
// of the frame must be dropped, and rows from 4096 on have no source pixels and keep grey 7.
TEST_F(BrowserAreaTest, TallViewIsPaintedOnlyInsideTheArea) {
    ImageSlice tall = ImageSlice::createImage(30, 5000, 7);
    area->setViewport(tall);
    CefRect rect;
    renderHandler->GetViewRect(browser, rect);
    EXPECT_EQ(rect, CefRect(0, 0, 64, 4096));
    std::vector<uint8_t> pixels = frame(64, 4096, 200);
    paint(PET_VIEW, pixels, 64, 4096);
    EXPECT_EQ(pixelRGB(tall, 29, 4095), grey(200));
    EXPECT_EQ(pixelRGB(tall, 29, 4096), grey(7));
}

// The frame has 600 rows and the area 573, so its last 27 rows are dropped. A report needs a pixel
// that really differs: painting the same frame again gives none.
TEST_F(BrowserAreaTest, PaintWritesTheAreaAndReportsOnlyChanges) {
    std::vector<uint8_t> pixels = frame(800, 600, 50);
    paint(PET_VIEW, pixels, 800, 600);
    EXPECT_EQ(dirtyReports(), 1);
    EXPECT_EQ(greyAt(799, 572), 50);
    EXPECT_EQ(std::get<0>(pixelRGB(image, 0, 26)), 7) << "the rows above the area stay";
    paint(PET_VIEW, pixels, 800, 600);
    EXPECT_EQ(dirtyReports(), 0);
    // Changes one byte of the pixel at column 5, row 10, which starts at byte 4 * 8005 = 32020.
    pixels[4 * (800 * 10 + 5)] = 51;
    paint(PET_VIEW, pixels, 800, 600, {CefRect(0, 0, 4, 4)});
    EXPECT_EQ(dirtyReports(), 0) << "the change lies outside the dirty rectangle";
    paint(PET_VIEW, pixels, 800, 600, {CefRect(5, 10, 1, 1)});
    EXPECT_EQ(dirtyReports(), 1);
}

// The popup covers columns 100 to 299 and rows 50 to 149. The page painted after it must leave
// those pixels at 90, while the neighbours just outside turn 30. The two paints give two reports,
// even though the tasks run only once.
TEST_F(BrowserAreaTest, PopupIsPaintedInItsRectangleAndSparedByTheView) {
    attach();
    renderHandler->OnPopupShow(browser, true);
    renderHandler->OnPopupSize(browser, CefRect(100, 50, 200, 100));
    EXPECT_EQ(sent(), (Log{"invalidate view", "invalidate popup"}));
    std::vector<uint8_t> popup = frame(200, 100, 90);
    paint(PET_POPUP, popup, 200, 100);
    std::vector<uint8_t> page = frame(800, 573, 30);
    paint(PET_VIEW, page, 800, 573);
    EXPECT_EQ(greyAt(100, 50), 90);
    EXPECT_EQ(greyAt(299, 149), 90);
    EXPECT_EQ(greyAt(300, 149), 30);
    EXPECT_EQ(greyAt(99, 50), 30);
    EXPECT_EQ(greyAt(100, 150), 30);
    EXPECT_EQ(dirtyReports(), 2);

    renderHandler->OnPopupShow(browser, false);
    EXPECT_EQ(sent(), Log{"invalidate view"});
    // A popup frame that arrives after the popup was hidden is ignored. The old popup pixels stay
    // until the view is painted again, which is why hiding invalidates the view.
    paint(PET_POPUP, frame(200, 100, 10), 200, 100);
    EXPECT_EQ(dirtyReports(), 0);
    EXPECT_EQ(greyAt(100, 50), 90);
}

// Columns 700 to 899 are asked for, but the image ends at 799. Copying full rows would put the
// rest at the start of row 11, where the test looks.
TEST_F(BrowserAreaTest, PopupPastTheRightEdgeIsCut) {
    renderHandler->OnPopupShow(browser, true);
    renderHandler->OnPopupSize(browser, CefRect(700, 10, 200, 20));
    paint(PET_POPUP, frame(200, 20, 90), 200, 20);
    EXPECT_EQ(greyAt(799, 10), 90);
    EXPECT_EQ(greyAt(0, 11), 7) << "nothing wraps into the next row";
}

// Even a popup frame, with no popup shown, makes the area draw the error screen. The expected top
// 20 rows are built with the same TextLayout, and one pixel further down checks the white
// background.
TEST_F(BrowserAreaTest, ErrorScreenReplacesEveryPaint) {
    area->showError("Page failed");
    paint(PET_POPUP, frame(10, 10, 0), 10, 10);
    EXPECT_EQ(dirtyReports(), 1);
    ImageSlice expected = ImageSlice::createImage(800, 20, 255);
    TextLayout text;
    text.setText("Page failed");
    text.render(expected, 7, 0, 96, 0, 0);
    for(int y = 0; y < 20; ++y) {
        for(int x = 0; x < 800; ++x) {
            // ASSERT stops at the first difference; EXPECT could report up to 16000 pixels.
            ASSERT_EQ(pixelRGB(image, x, AreaTop + y), pixelRGB(expected, x, y)) << x << "," << y;
        }
    }
    EXPECT_EQ(greyAt(400, 300), 255);
    area->clearError();
    paint(PET_VIEW, frame(800, 573, 20), 800, 573);
    EXPECT_EQ(greyAt(400, 300), 20);
}

}
