/*
 * Routes input through a tree of widgets and carries changes back up it. Clicks and keys follow
 * the chain of focus children, moves and wheel turns the chain of hover children; the widget at
 * the end of a chain gets the hook call. Each widget keeps its own set of pressed buttons and
 * keys, so a release is passed on only where the press was seen. When focus moves, the old chain
 * first gets its releases, then the loss of focus, and only then is the new chain set. Dirty
 * views, cursors, focus requests and hotkeys go the other way, through the parent.
 */
#include "widget.hpp"

#include <optional>

#include "common.hpp"
#include "key.hpp"

namespace {

const int CtrlKey = -17;
const int F3Key = -114;
const int F5Key = -116;

bool isLetter(int key, char lower) {
    // For 'f', 102 - 97 + 65 gives 70, the code of 'F', so either case matches.
    return key == lower || key == lower - 'a' + 'A';
}

// The hotkey that the key makes, in the order in which the keys are tested.
std::optional<GlobalHotkey> findHotkey(int key, bool ctrl) {
    if(ctrl && isLetter(key, 'f')) {
        return GlobalHotkey::Find;
    }
    if(ctrl && isLetter(key, 'l')) {
        return GlobalHotkey::Address;
    }
    if(key == F3Key) {
        return GlobalHotkey::FindNext;
    }
    if(key == F5Key || (ctrl && isLetter(key, 'r'))) {
        return GlobalHotkey::Refresh;
    }
    if(ctrl && isLetter(key, 'm')) {
        return GlobalHotkey::ZoomReset;
    }
    if(ctrl && isLetter(key, 'k')) {
        return GlobalHotkey::ZoomIn;
    }
    if(ctrl && isLetter(key, 'j')) {
        return GlobalHotkey::ZoomOut;
    }
    return std::nullopt;
}

}

Widget::Widget(std::weak_ptr<WidgetParent> parent)
    : parent_(std::move(parent)),
      viewport_(ImageSlice::createImage(0, 0, 0)),
      viewDirty_(false),
      mouseOver_(false),
      hasFocus_(false),
      lastMouseX_(-1),
      lastMouseY_(-1),
      cursor_(NormalCursor),
      ownCursor_(NormalCursor)
{}

// Reports upwards once and then stays silent until render() clears the flag, so a burst of changes
// costs one report.
void Widget::onWidgetViewDirty() {
    if(viewDirty_) {
        return;
    }
    viewDirty_ = true;
    if(std::shared_ptr<WidgetParent> parent = parent_.lock()) {
        parent->onWidgetViewDirty();
    }
}

void Widget::onWidgetCursorChanged() {
    updateCursor();
}

// Called by a child that is taking focus. A widget without focus first asks its own parent, so the
// request climbs until it meets a focused widget or the root; a caller that is not among the
// children is ignored.
void Widget::onWidgetTakesFocus(Widget* child) {
    std::shared_ptr<Widget> found;
    for(const std::shared_ptr<Widget>& entry : children()) {
        if(entry.get() == child) {
            found = entry;
        }
    }
    if(!found) {
        return;
    }
    if(hasFocus_) {
        // Runs while focusChild_ still names the old child, which must get the releases and the
        // loss of focus.
        releasePressed(lastMouseX_, lastMouseY_);
        dropFocusChain();
    } else if(std::shared_ptr<WidgetParent> parent = parent_.lock()) {
        parent->onWidgetTakesFocus(this);
    }
    focusChild_ = found;
    hasFocus_ = true;
}

void Widget::onGlobalHotkeyPressed(GlobalHotkey key) {
    if(std::shared_ptr<WidgetParent> parent = parent_.lock()) {
        parent->onGlobalHotkeyPressed(key);
    }
}

void Widget::render() {
    // Cleared before drawing, so that a change made during onRender() is reported as a new one.
    viewDirty_ = false;
    onRender();
    for(const std::shared_ptr<Widget>& child : children()) {
        REQUIRE(child);
        child->render();
    }
}

void Widget::setViewport(ImageSlice viewport) {
    viewport_ = std::move(viewport);
    onViewportUpdated();
    onWidgetViewDirty();
}

void Widget::setCursor(CursorType newCursor) {
    REQUIRE(newCursor >= 0 && newCursor < CursorTypeCount);
    ownCursor_ = newCursor;
    updateCursor();
}

void Widget::takeFocus() {
    if(hasFocus_) {
        // Focused with no focus child means this is already the leaf, and onGainFocus() is not
        // called again.
        if(!focusChild_) {
            return;
        }
        releasePressed(lastMouseX_, lastMouseY_);
        dropFocusChain();
    } else if(std::shared_ptr<WidgetParent> parent = parent_.lock()) {
        parent->onWidgetTakesFocus(this);
    }
    focusChild_ = nullptr;
    hasFocus_ = true;
    // There is no click position here, so the middle of the viewport stands in: (100, 10) for a
    // 200 by 20 widget.
    onGainFocus(viewport_.width() / 2, viewport_.height() / 2);
}

// Walks down the focus chain, settling focus at each level before going deeper. The local shared
// pointer keeps the current widget alive even if a hook replaces the child that led to it.
void Widget::sendMouseDownEvent(int x, int y, int button) {
    std::shared_ptr<Widget> hold;
    Widget* widget = this;
    while(true) {
        widget->record(x, y);
        // A second press of a button that is already down is dropped.
        if(widget->pressedButtons_.count(button)) {
            return;
        }
        // Must precede the insert: a focus change releases all pressed buttons, which would
        // include the new one, and hover is not updated while a button is down.
        widget->updateFocus(x, y);
        widget->pressedButtons_.insert(button);
        if(!widget->focusChild_) {
            widget->onMouseDown(widget->localX(x), widget->localY(y), button);
            return;
        }
        hold = widget->focusChild_;
        widget = hold.get();
    }
}

void Widget::sendMouseUpEvent(int x, int y, int button) {
    record(x, y);
    if(pressedButtons_.erase(button)) {
        forwardMouseUp(x, y, button);
        // Hover stood still while the button was down, so it is brought up to date now.
        updateMouseOver(x, y);
    }
}

void Widget::sendMouseDoubleClickEvent(int x, int y) {
    std::shared_ptr<Widget> hold;
    Widget* widget = this;
    widget->record(x, y);
    // Follows the focus as it stands; a double click does not move it.
    while(widget->focusChild_) {
        hold = widget->focusChild_;
        widget = hold.get();
        widget->record(x, y);
    }
    widget->onMouseDoubleClick(widget->localX(x), widget->localY(y));
}

void Widget::sendMouseWheelEvent(int x, int y, int delta) {
    record(x, y);
    updateMouseOver(x, y);
    std::shared_ptr<Widget> hold;
    Widget* widget = this;
    while(widget->mouseOverChild_) {
        hold = widget->mouseOverChild_;
        widget = hold.get();
        widget->record(x, y);
        widget->updateMouseOver(x, y);
    }
    widget->onMouseWheel(widget->localX(x), widget->localY(y), delta);
}

void Widget::sendMouseMoveEvent(int x, int y) {
    std::shared_ptr<Widget> hold;
    Widget* widget = this;
    while(true) {
        // A move that repeats the last position of a widget the mouse has left does not count as
        // entering it again.
        if(!widget->mouseOver_ && x == widget->lastMouseX_ && y == widget->lastMouseY_) {
            return;
        }
        widget->record(x, y);
        // With a button down this changes nothing, so a drag keeps reaching the widget where it
        // began, even outside its area.
        widget->updateMouseOver(x, y);
        if(!widget->mouseOverChild_) {
            widget->onMouseMove(widget->localX(x), widget->localY(y));
            return;
        }
        hold = widget->mouseOverChild_;
        widget = hold.get();
    }
}

void Widget::sendMouseLeaveEvent(int x, int y) {
    record(x, y);
    // While a button is held the leave is ignored, and the dragged widget goes on receiving moves.
    if(!pressedButtons_.empty() || !mouseOver_) {
        return;
    }
    leaveMouseOverChain(x, y);
    mouseOverChild_ = nullptr;
    mouseOver_ = false;
    updateCursor();
}

void Widget::sendKeyDownEvent(int key) {
    REQUIRE(isValidKey(key));
    // Tested before the key is recorded, so neither the press nor the later release of a hotkey's
    // letter reaches a focused child. Ctrl itself is recorded and forwarded as an ordinary key.
    if(std::optional<GlobalHotkey> hotkey = findHotkey(key, pressedKeys_.count(CtrlKey) != 0)) {
        onGlobalHotkeyPressed(*hotkey);
        return;
    }
    pressedKeys_.insert(key);
    if(std::shared_ptr<Widget> child = focusChild_) {
        child->sendKeyDownEvent(key);
    } else {
        onKeyDown(key);
    }
}

void Widget::sendKeyUpEvent(int key) {
    REQUIRE(isValidKey(key));
    if(pressedKeys_.erase(key)) {
        forwardKeyUp(key);
    }
}

void Widget::sendLoseFocusEvent() {
    if(!hasFocus_) {
        return;
    }
    releasePressed(lastMouseX_, lastMouseY_);
    dropFocusChain();
    focusChild_ = nullptr;
    hasFocus_ = false;
}

std::shared_ptr<Widget> Widget::childAt(int x, int y) {
    for(const std::shared_ptr<Widget>& child : children()) {
        REQUIRE(child);
        const ImageSlice& area = child->viewport_;
        // Subtracted in 64 bits so that extreme coordinates cannot overflow. The ranges are half
        // open: a child at 100 with width 50 covers 100 to 149.
        int64_t dx = (int64_t)x - area.globalX();
        int64_t dy = (int64_t)y - area.globalY();
        if(dx >= 0 && dx < area.width() && dy >= 0 && dy < area.height()) {
            return child;
        }
    }
    return nullptr;
}

// Points the focus chain at the child under the position, down to the leaf, which gets
// onGainFocus(). An unchanged child leaves the focus alone and only refreshes hover.
void Widget::updateFocus(int x, int y) {
    std::shared_ptr<Widget> child = childAt(x, y);
    if(child == focusChild_ && hasFocus_) {
        updateMouseOver(x, y);
        return;
    }
    // The releases go to the old focus child; they also empty the button set, without which the
    // hover update below would return at once.
    releasePressed(x, y);
    updateMouseOver(x, y);
    if(hasFocus_) {
        dropFocusChain();
    }
    focusChild_ = child;
    hasFocus_ = true;
    if(child) {
        child->record(x, y);
        child->updateFocus(x, y);
    } else {
        onGainFocus(localX(x), localY(y));
    }
}

void Widget::updateMouseOver(int x, int y) {
    if(!pressedButtons_.empty()) {
        return;
    }
    std::shared_ptr<Widget> child = childAt(x, y);
    // Deeper levels are not visited here when the child is the same; the move and wheel loops call
    // this again on each level.
    if(child == mouseOverChild_ && mouseOver_) {
        return;
    }
    if(child != mouseOverChild_ && mouseOver_) {
        leaveMouseOverChain(x, y);
    }
    mouseOverChild_ = child;
    mouseOver_ = true;
    if(child) {
        child->record(x, y);
        child->updateMouseOver(x, y);
    } else {
        onMouseEnter(localX(x), localY(y));
    }
    updateCursor();
}

void Widget::updateCursor() {
    // A child's cursor_ already takes its own hover child into account, so one level is enough.
    CursorType effective = mouseOverChild_ ? mouseOverChild_->cursor_ : ownCursor_;
    if(effective == cursor_) {
        return;
    }
    // Stored before the parent is told, because the parent reads it. The climb ends at the first
    // widget whose cursor stays the same.
    cursor_ = effective;
    if(std::shared_ptr<WidgetParent> parent = parent_.lock()) {
        parent->onWidgetCursorChanged();
    }
}

void Widget::releasePressed(int x, int y) {
    while(!pressedButtons_.empty()) {
        int button = *pressedButtons_.begin();
        // Taken out before the handler runs, and the loop starts again from begin(), since a
        // handler may change the set.
        pressedButtons_.erase(pressedButtons_.begin());
        if(std::shared_ptr<Widget> child = focusChild_) {
            child->record(x, y);
            if(child->pressedButtons_.erase(button)) {
                child->forwardMouseUp(x, y, button);
                child->updateMouseOver(x, y);
            }
        } else {
            onMouseUp(localX(x), localY(y), button);
        }
    }
    while(!pressedKeys_.empty()) {
        int key = *pressedKeys_.begin();
        pressedKeys_.erase(pressedKeys_.begin());
        forwardKeyUp(key);
    }
}

void Widget::forwardMouseUp(int x, int y, int button) {
    std::shared_ptr<Widget> child = focusChild_;
    if(!child) {
        onMouseUp(localX(x), localY(y), button);
        return;
    }
    child->record(x, y);
    if(child->pressedButtons_.erase(button)) {
        child->forwardMouseUp(x, y, button);
        child->updateMouseOver(x, y);
    }
}

void Widget::forwardKeyUp(int key) {
    if(std::shared_ptr<Widget> child = focusChild_) {
        child->sendKeyUpEvent(key);
    } else {
        onKeyUp(key);
    }
}

// Tells the leaf that it lost focus and clears the chain below this widget from the bottom up.
// This widget's own focus fields are left to the caller.
void Widget::dropFocusChain() {
    std::shared_ptr<Widget> child = focusChild_;
    if(!child) {
        onLoseFocus();
        return;
    }
    if(!child->hasFocus_) {
        return;
    }
    child->releasePressed(child->lastMouseX_, child->lastMouseY_);
    child->dropFocusChain();
    child->focusChild_ = nullptr;
    child->hasFocus_ = false;
}

void Widget::leaveMouseOverChain(int x, int y) {
    std::shared_ptr<Widget> child = mouseOverChild_;
    if(!child) {
        onMouseLeave(localX(x), localY(y));
        return;
    }
    child->record(x, y);
    // A child that still has a button down keeps its hover state, so its drag is not cut off.
    if(child->pressedButtons_.empty() && child->mouseOver_) {
        child->leaveMouseOverChain(x, y);
        child->mouseOverChild_ = nullptr;
        child->mouseOver_ = false;
        child->updateCursor();
    }
}

void Widget::record(int x, int y) {
    lastMouseX_ = x;
    lastMouseY_ = y;
}

int Widget::localX(int x) const {
    return x - viewport_.globalX();
}

int Widget::localY(int y) const {
    return y - viewport_.globalY();
}

// The strips meet without overlapping: at width 100 the top line covers 0 to 98, and the corner at
// 99 belongs to the white right edge.
void drawSunkenFrame(const ImageSlice& area, int width, int height) {
    area.fill(0, width - 1, 0, 1, 128);
    area.fill(0, 1, 1, height - 1, 128);
    area.fill(0, width, height - 1, height, 255);
    area.fill(width - 1, width, 0, height - 1, 255);
    area.fill(1, width - 2, 1, 2, 0);
    area.fill(1, 2, 2, height - 2, 0);
    area.fill(1, width - 1, height - 2, height - 1, 192);
    area.fill(width - 2, width - 1, 1, height - 2, 192);
}
