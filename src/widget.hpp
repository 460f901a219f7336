#pragma once

// The element of the host's own interface: a node of the widget tree of one
// window, with the dispatch of the window's mouse and keyboard input along the
// focus and hover paths. UI thread only.

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "image_slice.hpp"

enum CursorType : int32_t {
    HandCursor = 0,
    NormalCursor = 1,
    TextCursor = 2,
    CursorTypeCount = 3,
};

enum class GlobalHotkey : int32_t {
    Address = 0,
    Find = 1,
    FindNext = 2,
    Refresh = 3,
    ZoomReset = 4,
    ZoomIn = 5,
    ZoomOut = 6,
};

// The first constructor argument of the classes that are made only as shared objects.
struct CtorTag {};

class Widget;

// How a widget reports to its owner: the parent widget, or the window for the root.
class WidgetParent {
public:
    virtual void onWidgetViewDirty() = 0;
    virtual void onWidgetCursorChanged() = 0;
    virtual void onWidgetTakesFocus(Widget* child) = 0;
    virtual void onGlobalHotkeyPressed(GlobalHotkey key) = 0;

protected:
    ~WidgetParent() = default;
};

class Widget : public WidgetParent {
public:
    explicit Widget(std::weak_ptr<WidgetParent> parent);
    Widget(const Widget&) = delete;
    Widget& operator=(const Widget&) = delete;

    void onWidgetViewDirty() override;
    void onWidgetCursorChanged() override;
    void onWidgetTakesFocus(Widget* child) override;
    void onGlobalHotkeyPressed(GlobalHotkey key) override;

    // Draws the widget and then its children, each with its whole subtree.
    void render();
    void setViewport(ImageSlice viewport);
    void setCursor(CursorType newCursor);
    // Makes this widget the focused leaf.
    void takeFocus();

    CursorType cursor() const { return cursor_; }
    ImageSlice viewport() const { return viewport_; }
    bool hasFocus() const { return hasFocus_; }
    bool isMouseOver() const { return mouseOver_; }
    std::pair<int, int> lastMousePosition() const { return {lastMouseX_, lastMouseY_}; }

    // Input in root coordinates.
    void sendMouseDownEvent(int x, int y, int button);
    void sendMouseUpEvent(int x, int y, int button);
    void sendMouseDoubleClickEvent(int x, int y);
    void sendMouseWheelEvent(int x, int y, int delta);
    void sendMouseMoveEvent(int x, int y);
    void sendMouseLeaveEvent(int x, int y);
    void sendKeyDownEvent(int key);
    void sendKeyUpEvent(int key);
    void sendLoseFocusEvent();

protected:
    ~Widget() = default;

    // Hooks for concrete widgets; coordinates are local to the viewport.
    virtual void onViewportUpdated() {}
    virtual void onRender() {}
    // The current children in drawing order.
    virtual std::vector<std::shared_ptr<Widget>> children() { return {}; }
    virtual void onMouseDown(int, int, int) {}
    virtual void onMouseUp(int, int, int) {}
    virtual void onMouseDoubleClick(int, int) {}
    virtual void onMouseWheel(int, int, int) {}
    virtual void onMouseMove(int, int) {}
    virtual void onMouseEnter(int, int) {}
    virtual void onMouseLeave(int, int) {}
    virtual void onKeyDown(int) {}
    virtual void onKeyUp(int) {}
    virtual void onGainFocus(int, int) {}
    virtual void onLoseFocus() {}

private:
    std::shared_ptr<Widget> childAt(int x, int y);
    void updateFocus(int x, int y);
    void updateMouseOver(int x, int y);
    void updateCursor();
    void releasePressed(int x, int y);
    void forwardMouseUp(int x, int y, int button);
    void forwardKeyUp(int key);
    void dropFocusChain();
    void leaveMouseOverChain(int x, int y);
    void record(int x, int y);
    int localX(int x) const;
    int localY(int y) const;

    std::weak_ptr<WidgetParent> parent_;
    ImageSlice viewport_;
    bool viewDirty_;
    std::shared_ptr<Widget> focusChild_;
    std::shared_ptr<Widget> mouseOverChild_;
    bool mouseOver_;
    bool hasFocus_;
    int lastMouseX_;
    int lastMouseY_;
    std::set<int> pressedButtons_;
    std::set<int> pressedKeys_;
    CursorType cursor_;
    CursorType ownCursor_;
};

// A sunken two-pixel frame around the rectangle [0, width) x [0, height) of
// the area: grey and black at the top and left, white and light grey at the
// bottom and right.
void drawSunkenFrame(const ImageSlice& area, int width, int height);
