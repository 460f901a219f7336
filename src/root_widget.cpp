/*
 * Decides which of the window's two areas take part in drawing and input, and where each lies.
 */
#include "root_widget.hpp"

#include "common.hpp"
#include "config.hpp"
#include "globals.hpp"

bool isControlBarShown() {
    REQUIRE(globals);
    return globals->config->showControlBar;
}

std::vector<std::shared_ptr<Widget>> rootChildren(std::shared_ptr<Widget> controlBar, std::shared_ptr<Widget> browserArea) {
    std::vector<std::shared_ptr<Widget>> ret;
    if(isControlBarShown()) {
        ret.push_back(std::move(controlBar));
    }
    ret.push_back(std::move(browserArea));
    return ret;
}

// With a height of 600, the bar gets rows 0 to 26 and the browser area rows 27 to 599; a hidden
// bar keeps its slice, which then overlaps the browser area's.
void layOutRootChildren(const ImageSlice& viewport, Widget& controlBar, Widget& browserArea) {
    int width = viewport.width();
    ImageSlice controlBarSlice = viewport.subRect(0, width, 0, ControlBarHeight);
    ImageSlice browserSlice = isControlBarShown() ? viewport.subRect(0, width, ControlBarHeight, viewport.height()) : viewport;
    controlBar.setViewport(controlBarSlice);
    browserArea.setViewport(browserSlice);
}
