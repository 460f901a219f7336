/*
 * Draws a bevelled push button and turns mouse events for button 0 into a posted click. A press
 * sets pressed_ and pointerInside_, moves during the press keep pointerInside_ current, and the
 * release checks it once more before posting. pointerInside_ is true only while pressed_ is, so
 * rendering can test it alone.
 */
#include "button.hpp"

#include "text.hpp"
#include "timeout.hpp"

Button::Button(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ButtonEventHandler> eventHandler)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      enabled_(false),
      pressed_(false),
      pointerInside_(false),
      labelLayout_(std::make_shared<TextLayout>())
{}

void Button::setEnabled(bool enabled) {
    // Setting the same state again must leave a running press alone. After a real change the flags
    // are cleared, so the coming release finds pointerInside_ false and posts nothing.
    if(enabled == enabled_) {
        return;
    }
    enabled_ = enabled;
    pressed_ = false;
    pointerInside_ = false;
    onWidgetViewDirty();
}

void Button::setText(const std::string& label) {
    labelLayout_->setText(label);
    onWidgetViewDirty();
}

void Button::onRender() {
    ImageSlice area = viewport();
    int w = area.width();
    int h = area.height();
    bool sunken = enabled_ && pointerInside_;

    area.fill(0, w - 1, 0, 1, sunken ? 128 : 255);
    area.fill(0, 1, 1, h - 1, sunken ? 128 : 255);
    area.fill(0, w, h - 1, h, sunken ? 255 : 0);
    area.fill(w - 1, w, 0, h - 1, sunken ? 255 : 0);
    area.fill(1, w - 2, 1, 2, sunken ? 0 : 192);
    area.fill(1, 2, 2, h - 2, sunken ? 0 : 192);
    area.fill(1, w - 1, h - 2, h - 1, sunken ? 192 : 128);
    area.fill(w - 2, w - 1, 1, h - 2, sunken ? 192 : 128);
    area.fill(2, w - 2, 2, h - 2, 192);

    int x = (w - labelLayout_->width()) / 2;
    int y = 7 - (h + 1) / 2;
    if(enabled_) {
        int shift = pointerInside_ ? 1 : 0;
        labelLayout_->render(area, x + shift, y + shift, 0);
    } else {
        // The 255 copy goes first, one pixel down and right, so that the 128 text drawn over it
        // gets an engraved look.
        labelLayout_->render(area, x + 1, y + 1, 255);
        labelLayout_->render(area, x, y, 128);
    }
}

void Button::onMouseDown(int, int, int button) {
    if(button != 0) {
        return;
    }
    pressed_ = true;
    pointerInside_ = true;
    onWidgetViewDirty();
}

void Button::onMouseMove(int x, int y) {
    if(!pressed_) {
        return;
    }
    ImageSlice area = viewport();
    bool inside = x >= 0 && x < area.width() && y >= 0 && y < area.height();
    if(inside != pointerInside_) {
        pointerInside_ = inside;
        onWidgetViewDirty();
    }
}

void Button::onMouseUp(int x, int y, int button) {
    if(button != 0) {
        return;
    }
    // Brings pointerInside_ up to date with the release position. Without a running press this
    // call does nothing and the flag stays false, so a stray release posts no click.
    onMouseMove(x, y);
    if(pointerInside_ && enabled_) {
        postTask(eventHandler_, &ButtonEventHandler::onButtonPressed);
    }
    pressed_ = false;
    pointerInside_ = false;
    onWidgetViewDirty();
}
