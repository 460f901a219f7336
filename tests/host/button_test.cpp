/*
 * Checks a push button from press to posted click, and the pixels it draws in its raised, sunken
 * and disabled looks. Mouse events and rendering go through ButtonOwner, which passes them on to
 * the button as its child and also receives the clicks. Clicks arrive as posted tasks, so they are
 * counted after the queue has been drained. The drawing tests render into a shared image and
 * compare it with fixed greys or with a label drawn separately.
 */
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "button.hpp"
#include "text.hpp"
#include "widget_test_support.hpp"

namespace {

// Owns one button at (ButtonX, ButtonY) and counts its clicks.
class ButtonOwner : public Widget, public ButtonEventHandler {
public:
    explicit ButtonOwner(std::weak_ptr<WidgetParent> parent) : Widget(std::move(parent)) {}

    void onButtonPressed() override { ++clicks; }

    std::shared_ptr<Button> button;
    int clicks = 0;

protected:
    // Makes the button reachable for the owner's events and rendering, so the fixture sets it
    // before using either.
    std::vector<std::shared_ptr<Widget>> children() override { return {button}; }
};

// The button is 88 by 22 pixels, so it covers columns 10 to 97 and rows 5 to 26. Inside is column
// 50; Outside is column 210, past the button but still within the 400 columns of the owner.
const int ButtonX = 10;
const int ButtonY = 5;
const int Inside = ButtonX + 40;
const int Outside = ButtonX + 200;

// The button is left disabled, so tests that want clicks enable it first. The owner takes its
// parent as a weak pointer; the window member here keeps that parent alive.
class ButtonTest : public WidgetTest {
protected:
    ButtonTest() {
        window = std::make_shared<RecordingParent>();
        owner = std::make_shared<ButtonOwner>(window);
        // The owner is passed twice, as the parent widget and as the receiver of clicks.
        button = std::make_shared<Button>(CtorTag(), owner, owner);
        owner->button = button;
        image = ImageSlice::createImage(400, 40, 7);
        owner->setViewport(image);
        button->setViewport(image.subRect(ButtonX, ButtonX + 88, ButtonY, ButtonY + 22));
        button->setText("Download");
    }

    // The total since the test began, not the clicks since the last call.
    int clicks() {
        drainTasks();
        return owner->clicks;
    }

    // The grey of the button's top-left pixel: 255 raised, 128 sunken.
    int topLeft() {
        owner->render();
        return std::get<0>(pixelRGB(image, ButtonX, ButtonY));
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<ButtonOwner> owner;
    std::shared_ptr<Button> button;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

// The release may be at another point than the press, as long as both are on the button.
TEST_F(ButtonTest, ClickInsideEnabledButtonPostsOnePress) {
    button->setEnabled(true);
    owner->sendMouseDownEvent(Inside, 10, 0);
    owner->sendMouseUpEvent(Inside, 12, 0);
    EXPECT_EQ(owner->clicks, 0) << "the press is posted";
    EXPECT_EQ(clicks(), 1);
}

// While the mouse button is held, the look follows the pointer: raised outside, sunken again on
// return. Only the place of the release decides whether it is a click.
TEST_F(ButtonTest, ReleaseOutsideDoesNotClickButComingBackDoes) {
    button->setEnabled(true);
    owner->sendMouseDownEvent(Inside, 10, 0);
    EXPECT_EQ(topLeft(), 128);
    owner->sendMouseMoveEvent(Outside, 10);
    EXPECT_EQ(topLeft(), 255);
    owner->sendMouseUpEvent(Outside, 10, 0);
    EXPECT_EQ(clicks(), 0);

    owner->sendMouseDownEvent(Inside, 10, 0);
    owner->sendMouseMoveEvent(Outside, 10);
    owner->sendMouseMoveEvent(Inside, 10);
    EXPECT_EQ(topLeft(), 128);
    owner->sendMouseUpEvent(Inside, 10, 0);
    EXPECT_EQ(clicks(), 1);
    EXPECT_EQ(topLeft(), 255);
}

TEST_F(ButtonTest, DisabledButtonNeverClicksNorSinks) {
    owner->sendMouseDownEvent(Inside, 10, 0);
    EXPECT_EQ(topLeft(), 255);
    owner->sendMouseUpEvent(Inside, 10, 0);
    EXPECT_EQ(clicks(), 0);
}

TEST_F(ButtonTest, RightAndMiddleButtonsChangeNothing) {
    button->setEnabled(true);
    for(int mouseButton : {1, 2}) {
        owner->sendMouseDownEvent(Inside, 10, mouseButton);
        EXPECT_EQ(topLeft(), 255) << mouseButton;
        owner->sendMouseUpEvent(Inside, 10, mouseButton);
        EXPECT_EQ(clicks(), 0) << mouseButton;
    }
}

// Setting the state it already has must not disturb a press in progress. Turning the button off
// and on again drops the press, so the release that follows adds no click and the total stays 1.
TEST_F(ButtonTest, EnablingAgainKeepsThePressAndAChangeEndsIt) {
    button->setEnabled(true);
    owner->sendMouseDownEvent(Inside, 10, 0);
    button->setEnabled(true);
    owner->sendMouseUpEvent(Inside, 10, 0);
    EXPECT_EQ(clicks(), 1);

    owner->sendMouseDownEvent(Inside, 10, 0);
    button->setEnabled(false);
    button->setEnabled(true);
    EXPECT_EQ(topLeft(), 255);
    owner->sendMouseUpEvent(Inside, 10, 0);
    EXPECT_EQ(clicks(), 1);
}

// A pixel, counted from the button's top-left corner, and its grey in both looks. The frame is two
// rings of one pixel each: the outer one ends at column 87 and row 21, the inner one at 86 and 20.
// From 2,2 inwards the face is 192 in both looks.
struct FrameCase {
    int x;
    int y;
    int raised;
    int sunken;
};

// Corners: the top-right pixel belongs to the right edge, the bottom-left to the bottom.
const std::vector<FrameCase> frameCases = {
    {0, 0, 255, 128}, {86, 0, 255, 128}, {87, 0, 0, 255}, {0, 20, 255, 128}, {0, 21, 0, 255}, {87, 21, 0, 255},
    {1, 1, 192, 0}, {85, 1, 192, 0}, {86, 1, 128, 192}, {1, 19, 192, 0}, {1, 20, 128, 192}, {86, 20, 128, 192},
    {2, 2, 192, 192}, {85, 19, 192, 192},
};

TEST_F(ButtonTest, FrameIsRaisedAndSunkenByTheRings) {
    button->setEnabled(true);
    owner->render();
    for(const FrameCase& c : frameCases) {
        EXPECT_EQ(pixelRGB(image, ButtonX + c.x, ButtonY + c.y), grey(c.raised)) << c.x << "," << c.y;
    }
    owner->sendMouseDownEvent(Inside, 10, 0);
    owner->render();
    for(const FrameCase& c : frameCases) {
        EXPECT_EQ(pixelRGB(image, ButtonX + c.x, ButtonY + c.y), grey(c.sunken)) << c.x << "," << c.y;
    }
}

// The face as the label drawn on light grey at the given offsets and greys.
ImageSlice expectedFace(const std::vector<std::tuple<int, int, uint8_t>>& draws) {
    // Draws in the given order, so a later label covers an earlier one where they overlap. A label
    // 60 pixels wide would start at column (88 - 60) / 2 = 14.
    ImageSlice face = ImageSlice::createImage(88, 22, 192);
    TextLayout label;
    label.setText("Download");
    int x = (88 - label.width()) / 2;
    for(auto [dx, dy, value] : draws) {
        label.render(face, x + dx, -4 + dy, value);
    }
    return face;
}

// Leaves out the two frame rings on each side, because the expected face has no frame.
void expectFace(const ImageSlice& image, const ImageSlice& expected) {
    for(int y = 2; y < 20; ++y) {
        for(int x = 2; x < 86; ++x) {
            ASSERT_EQ(pixelRGB(image, ButtonX + x, ButtonY + y), pixelRGB(expected, x, y)) << x << "," << y;
        }
    }
}

// A pressed label moves one pixel right and down, which makes it sink together with the frame.
TEST_F(ButtonTest, LabelIsCentredAndMovesWithThePress) {
    button->setEnabled(true);
    owner->render();
    expectFace(image, expectedFace({{0, 0, 0}}));
    owner->sendMouseDownEvent(Inside, 10, 0);
    owner->render();
    expectFace(image, expectedFace({{1, 1, 0}}));
}

// The white copy, one pixel right and down, has to come first: the grey label then covers it and
// leaves only a light edge.
TEST_F(ButtonTest, DisabledLabelIsEngraved) {
    owner->render();
    expectFace(image, expectedFace({{1, 1, 255}, {0, 0, 128}}));
}

// Three pixels are too few for two rings on both sides, let alone the label, so any drawing that
// trusts the usual size would spill over and change the grey 7 around it.
TEST_F(ButtonTest, TinyButtonDrawsOnlyInsideItsViewport) {
    button->setViewport(image.subRect(ButtonX, ButtonX + 3, ButtonY, ButtonY + 3));
    owner->render();
    for(int y = 0; y < image.height(); ++y) {
        for(int x = 0; x < image.width(); ++x) {
            bool inside = x >= ButtonX && x < ButtonX + 3 && y >= ButtonY && y < ButtonY + 3;
            if(!inside) {
                ASSERT_EQ(pixelRGB(image, x, y), grey(7)) << x << "," << y;
            }
        }
    }
}

}
