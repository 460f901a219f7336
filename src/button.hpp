#pragma once

// The push button with a text label in the raised three-dimensional look,
// drawn sunken while the left button is held on it with the pointer inside.
// UI thread only.

#include <memory>
#include <string>

#include "widget.hpp"

class TextLayout;

// How a button reports a click to its owner; the report is posted.
class ButtonEventHandler {
public:
    virtual void onButtonPressed() = 0;

protected:
    ~ButtonEventHandler() = default;
};

class Button : public Widget {
public:
    Button(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ButtonEventHandler> eventHandler);

    // A change ends any running press without a click.
    void setEnabled(bool enabled);
    void setText(const std::string& label);

protected:
    void onRender() override;
    void onMouseDown(int x, int y, int button) override;
    void onMouseUp(int x, int y, int button) override;
    void onMouseMove(int x, int y) override;

private:
    std::weak_ptr<ButtonEventHandler> eventHandler_;
    bool enabled_;
    bool pressed_;
    bool pointerInside_;
    std::shared_ptr<TextLayout> labelLayout_;
};
