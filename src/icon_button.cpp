/*
 * Mouse events are reduced to two flags, hovered and pressed, and drawing depends only on these
 * and the current icon pair. Handlers that change the look mark the view dirty instead of drawing
 * themselves. A click is reported on release, not on press, and keys are passed on without
 * touching the flags.
 */
#include "icon_button.hpp"

#include "timeout.hpp"

IconPair makeIconPair(const std::vector<std::string>& map, const IconPalette& coloured, const IconPalette& grey) {
    return IconPair(ImageSlice::createImageFromStrings(map, coloured), ImageSlice::createImageFromStrings(map, grey));
}

namespace {

const int EnterKey = -13;
const int EscapeKey = -27;

}

IconButton::IconButton(CtorTag, IconPair icon, std::weak_ptr<WidgetParent> parent, std::weak_ptr<IconButtonEventHandler> eventHandler)
    : Widget(std::move(parent)),
      icon_(std::move(icon)),
      eventHandler_(std::move(eventHandler)),
      hovered_(false),
      pressed_(false)
{}

void IconButton::setIcon(IconPair icon) {
    icon_ = std::move(icon);
    onWidgetViewDirty();
}

void IconButton::onRender() {
    ImageSlice area = viewport();
    // The 3 extra pixels are a one-pixel frame on both sides and one for the shift while pressed.
    // A 16-pixel-wide icon gives 19: pressed, it covers columns 2 to 17 and leaves column 18 to
    // the frame.
    int width = icon_.coloured.width() + 3;
    int height = icon_.coloured.height() + 3;
    area.fill(0, width, 0, height, 192);
    if(!hovered_) {
        area.blit(icon_.grey, 1, 1);
        return;
    }
    // Swapping the two shades turns the raised frame into a sunken one, as light then seems to
    // fall on the lower right edges.
    uint8_t light = pressed_ ? 128 : 255;
    uint8_t dark = pressed_ ? 255 : 128;
    area.fill(0, width - 1, 0, 1, light);
    area.fill(0, 1, 1, height - 1, light);
    area.fill(0, width - 1, height - 1, height, dark);
    area.fill(width - 1, width, 0, height, dark);
    int offset = pressed_ ? 2 : 1;
    area.blit(icon_.coloured, offset, offset);
}

void IconButton::onMouseDown(int, int, int button) {
    if(button != 0) {
        return;
    }
    pressed_ = true;
    onWidgetViewDirty();
}

void IconButton::onMouseUp(int, int, int button) {
    if(button != 0) {
        return;
    }
    // A press that is dragged off and released outside is thereby cancelled, and so is a release
    // without a press here.
    if(pressed_ && hovered_) {
        postTask(eventHandler_, &IconButtonEventHandler::onIconButtonPressed, weak_from_this());
    }
    pressed_ = false;
    onWidgetViewDirty();
}

void IconButton::onMouseMove(int x, int y) {
    ImageSlice area = viewport();
    bool inside = x >= 0 && x < area.width() && y >= 0 && y < area.height();
    if(inside != hovered_) {
        hovered_ = inside;
        onWidgetViewDirty();
    }
}

void IconButton::onMouseEnter(int x, int y) {
    onMouseMove(x, y);
}

void IconButton::onMouseLeave(int, int) {
    if(hovered_) {
        // The pressed flag stays set, so re-entering before the release shows the sunken frame
        // again.
        hovered_ = false;
        onWidgetViewDirty();
    }
}

void IconButton::onKeyDown(int key) {
    if(key == EnterKey) {
        postTask(eventHandler_, &IconButtonEventHandler::onIconButtonEnterKeyDown);
    } else if(key == EscapeKey) {
        postTask(eventHandler_, &IconButtonEventHandler::onIconButtonEscKeyDown);
    }
}
