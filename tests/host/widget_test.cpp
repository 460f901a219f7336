/*
 * Checks how a widget tree routes mouse, key, focus, cursor and redraw traffic. Events enter at
 * the root in root coordinates and reach Probe widgets, which write the hooks they receive, in
 * their own coordinates, to one shared log; this makes the order across widgets comparable.
 * Whatever climbs out of the root ends in a RecordingParent with a log of its own. Hover, focus
 * and held buttons and keys persist between events, so in a table of steps the expectations build
 * on the steps before.
 */
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "widget.hpp"
#include "widget_test_support.hpp"

namespace {

using Log = std::vector<std::string>;

// Records every hook it receives as "<name> <event> <arguments>".
class Probe : public Widget {
public:
    Probe(std::weak_ptr<WidgetParent> parent, std::string name, std::shared_ptr<Log> log)
        : Widget(std::move(parent)), name_(std::move(name)), log_(std::move(log)) {}

    // Owns the children, while each child refers to its parent by weak_ptr, so the tree forms no
    // ownership cycle. Public, so that a test can change the tree.
    std::vector<std::shared_ptr<Widget>> kids;
    int renders = 0;

    using Widget::onWidgetViewDirty;

protected:
    std::vector<std::shared_ptr<Widget>> children() override { return kids; }
    // Only counted and not logged, which keeps the event logs free of renderings.
    void onRender() override { ++renders; }
    void onMouseDown(int x, int y, int b) override { add("down", x, y, b); }
    void onMouseUp(int x, int y, int b) override { add("up", x, y, b); }
    void onMouseDoubleClick(int x, int y) override { add("dblclick", x, y); }
    void onMouseWheel(int x, int y, int d) override { add("wheel", x, y, d); }
    void onMouseMove(int x, int y) override { add("move", x, y); }
    void onMouseEnter(int x, int y) override { add("enter", x, y); }
    void onMouseLeave(int x, int y) override { add("leave", x, y); }
    void onKeyDown(int key) override { log_->push_back(name_ + " keyDown " + std::to_string(key)); }
    void onKeyUp(int key) override { log_->push_back(name_ + " keyUp " + std::to_string(key)); }
    void onGainFocus(int x, int y) override { add("gainFocus", x, y); }
    void onLoseFocus() override { log_->push_back(name_ + " loseFocus"); }

private:
    // Writes the position as "x,y" and puts a space before each further number: the call
    // add("down", 10, 10, 0) on widget a gives "a down 10,10 0".
    template <typename... T>
    void add(const char* event, int x, int y, T... more) {
        std::string line = name_ + " " + event + " " + std::to_string(x) + "," + std::to_string(y);
        ((line += " " + std::to_string(more)), ...);
        log_->push_back(line);
    }

    std::string name_;
    std::shared_ptr<Log> log_;
};

// A root of 200 x 50 with child a at x 0..39 and child b at x 50..89, both
// rows 10..39; the root's own area is everything else.
class WidgetTree : public WidgetTest {
protected:
    WidgetTree() {
        window = std::make_shared<RecordingParent>();
        log = std::make_shared<Log>();
        root = std::make_shared<Probe>(window, "root", log);
        a = std::make_shared<Probe>(root, "a", log);
        b = std::make_shared<Probe>(root, "b", log);
        root->kids = {a, b};
        image = ImageSlice::createImage(200, 50, 0);
        root->setViewport(image);
        // The arguments are start and end column, then start and end row, with the ends exclusive.
        // A child sees a root point relative to the corner of its slice, so root point (60, 20) is
        // (10, 10) in b.
        a->setViewport(image.subRect(0, 40, 10, 40));
        b->setViewport(image.subRect(50, 90, 10, 40));
        // A first rendering leaves no redraw request outstanding, and its traces are removed from
        // the window's log. Tests therefore start with a render count of 1.
        root->render();
        window->log.clear();
    }

    // The log lines that the action adds.
    Log run(const std::function<void()>& action) {
        log->clear();
        action();
        return *log;
    }

    std::shared_ptr<RecordingParent> window;
    std::shared_ptr<Log> log;
    std::shared_ptr<Probe> root;
    std::shared_ptr<Probe> a;
    std::shared_ptr<Probe> b;
    ImageSlice image = ImageSlice::createImage(0, 0, 0);
};

struct Step {
    std::function<void(Widget&)> action;
    Log expected;
};

// The log is emptied before each step and compared as a whole, so a hook too many fails just like
// a missing one. Widget state is not reset, and one wrong step may make later ones fail as well.
void runSteps(Widget& root, Log& log, const std::vector<Step>& steps) {
    for(size_t i = 0; i < steps.size(); ++i) {
        log.clear();
        steps[i].action(root);
        EXPECT_EQ(log, steps[i].expected) << "step " << i;
    }
}

std::function<void(Widget&)> move(int x, int y) {
    // Captures by value, since the closure runs long after the parameters are gone.
    return [=](Widget& w) { w.sendMouseMoveEvent(x, y); };
}
std::function<void(Widget&)> down(int x, int y, int button = 0) {
    return [=](Widget& w) { w.sendMouseDownEvent(x, y, button); };
}
std::function<void(Widget&)> up(int x, int y, int button = 0) {
    return [=](Widget& w) { w.sendMouseUpEvent(x, y, button); };
}
std::function<void(Widget&)> leave(int x, int y) {
    return [=](Widget& w) { w.sendMouseLeaveEvent(x, y); };
}
std::function<void(Widget&)> keyDown(int key) {
    return [=](Widget& w) { w.sendKeyDownEvent(key); };
}
std::function<void(Widget&)> keyUp(int key) {
    return [=](Widget& w) { w.sendKeyUpEvent(key); };
}

TEST_F(WidgetTree, OnlyTheHoverLeafGetsEnterAndLeaveAndLeaveComesFirst) {
    // Column 45 lies between the children, so it belongs to the root. A leaf that is left gets the
    // new position in its own coordinates, which may lie outside it: moving from b to root point
    // (10, 20) gives b the leave at 10 - 50 = -40. Repeating a move at the same point still
    // delivers it.
    runSteps(*root, *log, {
        {move(10, 20), {"a enter 10,10", "a move 10,10"}},
        {move(11, 20), {"a move 11,10"}},
        {move(11, 20), {"a move 11,10"}},
        {move(45, 20), {"a leave 45,10", "root enter 45,20", "root move 45,20"}},
        {move(60, 15), {"root leave 60,15", "b enter 10,5", "b move 10,5"}},
        {move(10, 20), {"b leave -40,10", "a enter 10,10", "a move 10,10"}},
    });
}

TEST_F(WidgetTree, PressedButtonCapturesMovesUntilItIsReleased) {
    // While the button is down, a receives the moves over b and over the root, and leaving the
    // window logs nothing. The release goes to a first; only then is hover worked out again,
    // giving a its leave and b its enter. The first move for b comes with the next event.
    runSteps(*root, *log, {
        {down(10, 20), {"a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {move(70, 20), {"a move 70,10"}},
        {move(95, 45), {"a move 95,35"}},
        {leave(95, 45), {}},
        {up(70, 20), {"a up 70,10 0", "a leave 70,10", "b enter 20,10"}},
        {move(71, 20), {"b move 21,10"}},
    });
}

TEST_F(WidgetTree, SecondPressOfAHeldButtonIsDropped) {
    // Button 0 is already down, so its second press over b reaches nobody. Button 2 is new and
    // goes to the capturing a, which has focus already and gains none again. Each button is
    // released separately, and button 1, never pressed, is ignored.
    runSteps(*root, *log, {
        {down(10, 20), {"a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {down(60, 20), {}},
        {down(10, 20, 2), {"a down 10,10 2"}},
        {up(60, 20, 1), {}},
        {up(12, 20, 2), {"a up 12,10 2"}},
        {up(12, 20, 0), {"a up 12,10 0"}},
    });
}

TEST_F(WidgetTree, ReleasesOfNeverPressedInputAreIgnored) {
    // An ignored release does not even cause an enter. Holding button 0 does not make a release of
    // button 1 valid either.
    runSteps(*root, *log, {
        {up(10, 20), {}},
        {keyUp('x'), {}},
        {down(10, 20), {"a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {up(10, 20, 1), {}},
        {keyUp('x'), {}},
    });
}

TEST_F(WidgetTree, MoveAtThePointOfLeavingIsSwallowedAndAnyOtherEntersAgain) {
    // After the leave, a move at exactly the same point does not bring the hover back. One pixel
    // further, the move counts as a real one and enters again.
    runSteps(*root, *log, {
        {move(10, 20), {"a enter 10,10", "a move 10,10"}},
        {leave(10, 20), {"a leave 10,10"}},
        {move(10, 20), {}},
        {move(11, 20), {"a enter 11,10", "a move 11,10"}},
    });
}

TEST_F(WidgetTree, ClickOnTheContainersOwnAreaMakesItTheFocusedLeaf) {
    // Row 5 is above both children, so a sees the point at 5 - 10 = -5. The order is fixed: hover
    // changes first, then focus, then the press is delivered.
    runSteps(*root, *log, {
        {down(10, 20), {"a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {up(10, 20), {"a up 10,10 0"}},
        {down(45, 5), {"a leave 45,-5", "root enter 45,5", "a loseFocus", "root gainFocus 45,5", "root down 45,5 0"}},
    });
}

TEST_F(WidgetTree, FocusMovingAwayReleasesHeldKeysAndButtonsBeforeLoseFocus) {
    // Pressing button 2 over b takes the focus from a, which still holds button 0 and key 113. It
    // gets both releases first, the button at the new mouse position, then the hover moves and
    // last the focus. The real release of the key arrives later and is dropped, so neither widget
    // sees it twice.
    runSteps(*root, *log, {
        {down(10, 20), {"a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {keyDown('q'), {"a keyDown 113"}},
        {down(60, 20, 2), {"a up 60,10 0", "a keyUp 113", "a leave 60,10", "b enter 10,10", "a loseFocus", "b gainFocus 10,10", "b down 10,10 2"}},
        {keyUp('q'), {}},
    });
}

TEST_F(WidgetTree, KeysGoToTheFocusedLeafAndRepeatsAreDelivered) {
    // Before any click the keys reach the root itself. A repeated press of a held key is delivered
    // again, unlike that of a mouse button, and a single release ends it.
    runSteps(*root, *log, {
        {keyDown('x'), {"root keyDown 120"}},
        {keyUp('x'), {"root keyUp 120"}},
        {down(60, 20), {"b enter 10,10", "b gainFocus 10,10", "b down 10,10 0"}},
        {keyDown(-37), {"b keyDown -37"}},
        {keyDown(-37), {"b keyDown -37"}},
        {keyUp(-37), {"b keyUp -37"}},
    });
}

TEST_F(WidgetTree, LosingTheWindowFocusReleasesEverythingThenLosesFocus) {
    // The held button is released at the last mouse position, then the key, then focus goes. A
    // second loss finds nothing held and no focus, so it logs nothing.
    runSteps(*root, *log, {
        {down(60, 20), {"b enter 10,10", "b gainFocus 10,10", "b down 10,10 0"}},
        {keyDown(-16), {"b keyDown -16"}},
        {[](Widget& w) { w.sendLoseFocusEvent(); }, {"b up 10,10 0", "b keyUp -16", "b loseFocus"}},
        {[](Widget& w) { w.sendLoseFocusEvent(); }, {}},
    });
    EXPECT_FALSE(b->hasFocus());
    EXPECT_FALSE(root->hasFocus());
}

TEST_F(WidgetTree, WheelGoesToTheHoverLeafAndDoubleClickToTheFocusedLeaf) {
    // The wheel first updates the hover, hence the enter, but gives b no focus. The click then
    // focuses a, which receives the double click.
    runSteps(*root, *log, {
        {[](Widget& w) { w.sendMouseWheelEvent(60, 20, -120); }, {"b enter 10,10", "b wheel 10,10 -120"}},
        {down(10, 20), {"b leave -40,10", "a enter 10,10", "a gainFocus 10,10", "a down 10,10 0"}},
        {up(10, 20), {"a up 10,10 0"}},
        {[](Widget& w) { w.sendMouseDoubleClickEvent(12, 21); }, {"a dblclick 12,11"}},
    });
    // The position is kept in root coordinates: the hook of a saw row 11, which is 21 minus its
    // top row 10.
    EXPECT_EQ(a->lastMousePosition(), std::make_pair(12, 21));
}

// If ctrl is set, key -17 is held down around the key under test. The last member is the number
// expected in the window's log.
struct HotkeyCase {
    bool ctrl;
    int key;
    int hotkey;
};

TEST_F(WidgetTree, GlobalHotkeysClimbToTheWindowAndNeverReachTheFocusedWidget) {
    const HotkeyCase cases[] = {
        {true, 'f', (int)GlobalHotkey::Find}, {true, 'F', (int)GlobalHotkey::Find},
        {true, 'l', (int)GlobalHotkey::Address}, {true, 'L', (int)GlobalHotkey::Address},
        {false, -114, (int)GlobalHotkey::FindNext}, {true, -114, (int)GlobalHotkey::FindNext},
        {false, -116, (int)GlobalHotkey::Refresh}, {true, 'r', (int)GlobalHotkey::Refresh},
        {true, 'R', (int)GlobalHotkey::Refresh}, {true, 'm', (int)GlobalHotkey::ZoomReset},
        {true, 'M', (int)GlobalHotkey::ZoomReset}, {true, 'k', (int)GlobalHotkey::ZoomIn},
        {true, 'K', (int)GlobalHotkey::ZoomIn}, {true, 'j', (int)GlobalHotkey::ZoomOut},
        {true, 'J', (int)GlobalHotkey::ZoomOut},
    };
    // A click gives the focus to b, so a key that was not taken as a hotkey would appear in its
    // log.
    root->sendMouseDownEvent(60, 20, 0);
    root->sendMouseUpEvent(60, 20, 0);
    for(const HotkeyCase& c : cases) {
        SCOPED_TRACE(c.key);
        window->log.clear();
        if(c.ctrl) {
            // The modifier itself is an ordinary key and reaches the focused widget.
            EXPECT_EQ(run([&]() { root->sendKeyDownEvent(-17); }), (Log{"b keyDown -17"}));
        }
        EXPECT_EQ(run([&]() { root->sendKeyDownEvent(c.key); }), (Log{}));
        // The release of a key used as a hotkey is swallowed too, otherwise b would see a release
        // without a press.
        EXPECT_EQ(run([&]() { root->sendKeyUpEvent(c.key); }), (Log{}));
        EXPECT_EQ(window->log, (Log{"hotkey " + std::to_string(c.hotkey)}));
        if(c.ctrl) {
            // Without this release the modifier would still be held in the next case, some of
            // which must work without it.
            EXPECT_EQ(run([&]() { root->sendKeyUpEvent(-17); }), (Log{"b keyUp -17"}));
        }
    }
}

TEST_F(WidgetTree, LettersWithoutCtrlAreNoHotkeys) {
    for(int key : {'f', 'l', 'r', 'm', 'k', 'j'}) {
        // Nothing was clicked in this test, so the root receives the letters.
        EXPECT_EQ(run([&]() { root->sendKeyDownEvent(key); }), (Log{"root keyDown " + std::to_string(key)}));
        root->sendKeyUpEvent(key);
    }
    EXPECT_EQ(window->log, (Log{}));
}

TEST_F(WidgetTree, EffectiveCursorFollowsTheHoverPathAndIsReportedUpwards) {
    // The mouse is not over b yet, so its cursor has no effect on the root and nothing is
    // reported.
    b->setCursor(TextCursor);
    EXPECT_EQ(window->log, (Log{}));
    root->sendMouseMoveEvent(60, 20);
    EXPECT_EQ(root->cursor(), TextCursor);
    EXPECT_EQ(window->log, (Log{"cursor"}));
    a->setCursor(HandCursor);
    EXPECT_EQ(window->log, (Log{"cursor"})) << "a is not hovered";
    root->sendMouseMoveEvent(10, 20);
    EXPECT_EQ(root->cursor(), HandCursor);
    root->sendMouseMoveEvent(45, 5);
    EXPECT_EQ(root->cursor(), NormalCursor);
    // One report for each change of the effective cursor: to the text cursor over b, to the hand
    // over a, and back to normal over the root's own area.
    EXPECT_EQ(window->log, (Log{"cursor", "cursor", "cursor"}));
}

TEST_F(WidgetTree, RedrawRequestsClimbToTheWindowOnceBetweenRenderings) {
    // The first request travels through the root to the window. Until the next rendering the root
    // already counts as dirty, so the requests of b and a stop there.
    a->onWidgetViewDirty();
    b->onWidgetViewDirty();
    a->onWidgetViewDirty();
    EXPECT_EQ(window->log, (Log{"dirty"}));
    root->render();
    // One rendering comes from the fixture's constructor and one from the call above.
    EXPECT_EQ(a->renders, 2);
    EXPECT_EQ(b->renders, 2);
    b->onWidgetViewDirty();
    EXPECT_EQ(window->log, (Log{"dirty", "dirty"}));
}

TEST_F(WidgetTree, TakeFocusGainsAtTheCentreAndSwitchesThePathFromTheWindowDown) {
    // The viewport becomes 115 x 16, an odd width, so the centre shows the rounding: 115 / 2 = 57
    // and 16 / 2 = 8.
    a->setViewport(image.subRect(0, 115, 10, 26));
    EXPECT_EQ(run([&]() { a->takeFocus(); }), (Log{"a gainFocus 57,8"}));
    EXPECT_EQ(window->log.back(), "takesFocus");
    EXPECT_TRUE(root->hasFocus());
    EXPECT_EQ(run([&]() { a->takeFocus(); }), (Log{}));
    // Leaves a key held on a, which must be released before the focus moves on. The centre of the
    // 40 x 30 viewport of b is 20,15.
    root->sendKeyDownEvent('z');
    EXPECT_EQ(run([&]() { b->takeFocus(); }), (Log{"a keyUp 122", "a loseFocus", "b gainFocus 20,15"}));
    EXPECT_FALSE(a->hasFocus());
    EXPECT_TRUE(b->hasFocus());
}

TEST_F(WidgetTree, DeadParentsAreLeftAlone) {
    // This was the only owner, so the root's weak reference to its parent has expired. Requests
    // must still climb as far as the root, whose cursor keeps following the hover.
    window.reset();
    a->onWidgetViewDirty();
    a->setCursor(HandCursor);
    root->sendMouseMoveEvent(10, 20);
    EXPECT_EQ(root->cursor(), HandCursor);
}

using WidgetTreeDeathTest = WidgetTree;

TEST_F(WidgetTreeDeathTest, BrokenInvariantsAreFatal) {
    EXPECT_EXIT(root->sendKeyDownEvent(0), testing::KilledBySignal(SIGABRT), "Requirement 'isValidKey\\(key\\)' failed");
    EXPECT_EXIT(root->sendKeyUpEvent(-1), testing::KilledBySignal(SIGABRT), "Requirement 'isValidKey\\(key\\)' failed");
    // The count is one past the last cursor type, so it is the smallest value out of range above.
    EXPECT_EXIT(a->setCursor(CursorTypeCount), testing::KilledBySignal(SIGABRT), "Requirement 'newCursor >= 0 && newCursor < CursorTypeCount' failed");
    // Added outside the death tests, so both child processes below inherit the null child.
    root->kids.push_back(nullptr);
    EXPECT_EXIT(root->render(), testing::KilledBySignal(SIGABRT), "Requirement 'child' failed");
    // The point misses a and b, so the search for a hit gets as far as the null entry behind them.
    EXPECT_EXIT(root->sendMouseMoveEvent(95, 45), testing::KilledBySignal(SIGABRT), "Requirement 'child' failed");
}

}
