#pragma once

#include <map>
#include <string>
#include <vector>

// The small push button that shows a picture: the grey look normally, the
// coloured look in a raised frame while hovered and in a sunken frame while
// held down. UI thread only.

#include <memory>

#include "image_slice.hpp"
#include "widget.hpp"

// Two looks of one icon, of the same size.
struct IconPair {
    IconPair(ImageSlice coloured, ImageSlice grey) : coloured(std::move(coloured)), grey(std::move(grey)) {}

    ImageSlice coloured;
    ImageSlice grey;
};

// The colour of each character of an icon's pixel map.
using IconPalette = std::map<char, ImageSlice::Color>;

// An icon drawn from one pixel map in its coloured and its grey palette.
IconPair makeIconPair(const std::vector<std::string>& map, const IconPalette& coloured, const IconPalette& grey);

class IconButton;

// How an icon button reports to its owner; every report is posted.
class IconButtonEventHandler {
public:
    virtual void onIconButtonPressed(std::weak_ptr<IconButton> button) = 0;
    virtual void onIconButtonEnterKeyDown() {}
    virtual void onIconButtonEscKeyDown() {}

protected:
    ~IconButtonEventHandler() = default;
};

class IconButton : public Widget, public std::enable_shared_from_this<IconButton> {
public:
    IconButton(CtorTag, IconPair icon, std::weak_ptr<WidgetParent> parent, std::weak_ptr<IconButtonEventHandler> eventHandler);

    void setIcon(IconPair icon);

protected:
    void onRender() override;
    void onMouseDown(int x, int y, int button) override;
    void onMouseUp(int x, int y, int button) override;
    void onMouseMove(int x, int y) override;
    void onMouseEnter(int x, int y) override;
    void onMouseLeave(int x, int y) override;
    void onKeyDown(int key) override;

private:
    IconPair icon_;
    std::weak_ptr<IconButtonEventHandler> eventHandler_;
    bool hovered_;
    bool pressed_;
};
