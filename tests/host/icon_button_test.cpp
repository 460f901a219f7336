/*
 * Sends mouse and key events to an IconButton and compares its pixels and its reports with the
 * expected ones. The legend turns pixels into letters, so a look can be written down as a small
 * picture. Reports reach the handler through posted tasks, which is why reports() drains the queue
 * before it reads and empties the log. Hover, press and focus carry over from one event to the
 * next, so the order of events within a test matters.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "icon_button.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;
using Picture = std::vector<std::string>;

struct RecordingButtonHandler : IconButtonEventHandler {
    void onIconButtonPressed(std::weak_ptr<IconButton> button) override {
        // Comparing the locked pointer shows that the button names itself as the sender.
        log.push_back(button.lock() == expected ? "pressed" : "pressed by another");
    }
    void onIconButtonEnterKeyDown() override { log.push_back("enter"); }
    void onIconButtonEscKeyDown() override { log.push_back("esc"); }

    std::shared_ptr<IconButton> expected;
    Log log;
};

// Keeps the default for Enter and Escape.
struct PressOnlyHandler : IconButtonEventHandler {
    void onIconButtonPressed(std::weak_ptr<IconButton>) override { ++presses; }
    int presses = 0;
};

// x is the image's fill value and marks pixels that were not painted. c and b are colours for the
// coloured look of an icon, g is the one for its grey look.
const std::map<char, ImageSlice::Color> legend = {
    {'x', {7, 7, 7}}, {'.', {192, 192, 192}}, {'W', {255, 255, 255}}, {'D', {128, 128, 128}},
    {'c', {200, 0, 0}}, {'g', {90, 90, 90}}, {'b', {0, 0, 200}},
};

IconPair makeIcon(char colouredLetter) {
    // Both pictures are written with the letter c; colouredLetter only selects the colour that c
    // gets in the first one.
    std::vector<std::string> map = {"cc", "cc"};
    return IconPair(ImageSlice::createImageFromStrings(map, {{'c', legend.at(colouredLetter)}}),
                    ImageSlice::createImageFromStrings(map, {{'c', legend.at('g')}}));
}

// A button with a 2 x 2 icon (so 5 x 5 pixels) in a viewport of 8 x 7 at
// (4, 2) of a 20 x 12 image, the root of its own tree.
class IconButtonTest : public WidgetTest {
protected:
    IconButtonTest() {
        window = std::make_shared<RecordingParent>();
        handler = std::make_shared<RecordingButtonHandler>();
        button = std::make_shared<IconButton>(CtorTag(), makeIcon('c'), window, handler);
        handler->expected = button;
        image = ImageSlice::createImage(20, 12, 7);
        // The viewport is larger than the 5 x 5 button, so painting too far would show in the x
        // cells of the pictures.
        button->setViewport(image.subRect(4, 12, 2, 9));
    }

    Picture look() {
        button->render();
        return pictureOf(image.subRect(4, 12, 2, 9), legend);
    }

    Log reports() {
        drainTasks();
        Log ret = handler->log;
        handler->log.clear();
        return ret;
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<RecordingButtonHandler> handler;
    std::shared_ptr<IconButton> button;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

const Picture normalLook = {
    ".....xxx",
    ".gg..xxx",
    ".gg..xxx",
    ".....xxx",
    ".....xxx",
    "xxxxxxxx",
    "xxxxxxxx",
};
// Light upper and left edges and dark lower and right edges look raised; the coloured icon starts
// at (1, 1).
const Picture hoveredLook = {
    "WWWWDxxx",
    "Wcc.Dxxx",
    "Wcc.Dxxx",
    "W...Dxxx",
    "DDDDDxxx",
    "xxxxxxxx",
    "xxxxxxxx",
};
// The edges swap their colours and the icon moves one pixel right and down, to (2, 2).
const Picture pressedLook = {
    "DDDDWxxx",
    "D...Wxxx",
    "D.ccWxxx",
    "D.ccWxxx",
    "WWWWWxxx",
    "xxxxxxxx",
    "xxxxxxxx",
};

TEST_F(IconButtonTest, LooksFollowHoverAndPressAndPaintOnlyTheButtonsRectangle) {
    EXPECT_EQ(look(), normalLook);
    // Events use image positions: (10, 8) is (6, 6) in the viewport, beyond the 5 x 5 button but
    // still inside the viewport.
    button->sendMouseMoveEvent(10, 8);
    EXPECT_EQ(look(), hoveredLook) << "the whole viewport counts as hovered";
    button->sendMouseDownEvent(10, 8, 0);
    EXPECT_EQ(look(), pressedLook);
    button->sendMouseUpEvent(10, 8, 0);
    EXPECT_EQ(look(), hoveredLook);
    button->sendMouseLeaveEvent(30, 30);
    EXPECT_EQ(look(), normalLook);
    // The pixel just left of the viewport must keep the fill value.
    EXPECT_EQ(pixelRGB(image, 3, 2), grey(7));
}

TEST_F(IconButtonTest, ClickInsideReportsOnceAfterTheRelease) {
    button->sendMouseDownEvent(5, 3, 0);
    button->sendMouseUpEvent(6, 4, 0);
    EXPECT_EQ(handler->log, Log{});
    EXPECT_EQ(reports(), Log{"pressed"});
}

TEST_F(IconButtonTest, ReleaseOutsideAfterDraggingOutReportsNothing) {
    button->sendMouseDownEvent(5, 3, 0);
    // The viewport ends at x 11, so x 15 is outside.
    button->sendMouseMoveEvent(15, 3);
    EXPECT_EQ(look(), normalLook) << "the grey look while the pointer is outside";
    button->sendMouseUpEvent(15, 3, 0);
    EXPECT_EQ(reports(), Log{});
    EXPECT_EQ(look(), normalLook);
}

TEST_F(IconButtonTest, DraggingBackInBeforeTheReleaseStillClicks) {
    button->sendMouseDownEvent(5, 3, 0);
    button->sendMouseMoveEvent(15, 3);
    button->sendMouseMoveEvent(6, 3);
    // Leaving with the mouse button held only suspends the press; coming back shows it again.
    EXPECT_EQ(look(), pressedLook);
    button->sendMouseUpEvent(6, 3, 0);
    EXPECT_EQ(reports(), Log{"pressed"});
}

TEST_F(IconButtonTest, OtherButtonsNeitherPressNorReport) {
    for(int mouseButton : {1, 2}) {
        button->sendMouseDownEvent(5, 3, mouseButton);
        // No move came before the first press, so the mouse down event alone makes the button
        // hovered.
        EXPECT_EQ(look(), hoveredLook);
        button->sendMouseUpEvent(5, 3, mouseButton);
    }
    EXPECT_EQ(reports(), Log{});
}

TEST_F(IconButtonTest, EnterAndEscapeOnTheFocusedButtonAreReported) {
    button->sendMouseDownEvent(5, 3, 0);
    button->sendMouseUpEvent(5, 3, 0);
    // The click was needed only to focus the button, so its own report is thrown away.
    reports();
    // The last two keys reach the button as well but must not be reported.
    for(int key : {-13, -27, (int)'a', -32}) {
        button->sendKeyDownEvent(key);
        button->sendKeyUpEvent(key);
    }
    EXPECT_EQ(reports(), (Log{"enter", "esc"}));
}

TEST_F(IconButtonTest, OwnerKeepingTheDefaultsIgnoresEnterAndEscape) {
    auto pressOnly = std::make_shared<PressOnlyHandler>();
    auto plain = std::make_shared<IconButton>(CtorTag(), makeIcon('c'), window, pressOnly);
    plain->setViewport(image.subRect(4, 12, 2, 9));
    plain->sendMouseDownEvent(5, 3, 0);
    plain->sendMouseUpEvent(5, 3, 0);
    plain->sendKeyDownEvent(-13);
    plain->sendKeyDownEvent(-27);
    drainTasks();
    // The one press is the click; Enter and Escape end in the handler's defaults.
    EXPECT_EQ(pressOnly->presses, 1);
}

TEST_F(IconButtonTest, SetIconRedrawsWithTheNewLooks) {
    look();
    // Cleared after the first render, so the single entry expected below comes from setIcon().
    window->log.clear();
    button->setIcon(makeIcon('b'));
    EXPECT_EQ(window->log, Log{"dirty"});
    button->sendMouseMoveEvent(5, 3);
    Picture expected = hoveredLook;
    // Columns 1 and 2 of rows 1 and 2 are where the hovered look shows its icon.
    expected[1].replace(1, 2, "bb");
    expected[2].replace(1, 2, "bb");
    EXPECT_EQ(look(), expected);
}

TEST_F(IconButtonTest, ReportIsDroppedWhenTheOwnerIsGone) {
    button->sendMouseDownEvent(5, 3, 0);
    button->sendMouseUpEvent(5, 3, 0);
    // The report is still queued when the handler is released. That the weak pointer expires shows
    // that neither the button nor the queued task keeps the owner alive.
    std::weak_ptr<RecordingButtonHandler> weakHandler = handler;
    handler.reset();
    drainTasks();
    EXPECT_TRUE(weakHandler.expired());
}

}
