#pragma once

// The zoom of one browser. The page is laid out in a viewport of the view's
// size divided by the factor and drawn with the factor as its device scale,
// so that it fills the view: layout, text size and hit testing change as with
// a browser's own zoom, for every level.

#include "chromium/devtools_client.hpp"
#include "frames/frame_decoder.hpp"

namespace engine {

class PageZoom {
public:
    // Takes a new level (the page is scaled by 1.2 to it), limited to the
    // factors 0.25 to 5. False when nothing changed or the level is no number.
    bool setLevel(double level);
    double level() const { return level_; }
    double factor() const { return factor_; }

    // The device metrics for a view of this size.
    Json deviceMetrics(int viewWidth, int viewHeight) const;
    // A view coordinate in the page's CSS pixels.
    double toPage(int viewCoordinate) const { return viewCoordinate / factor_; }
    // Brings a frame drawn for the view (at the page's CSS size, or in device
    // pixels that miss the view's size by rounding) to the view's size; frames
    // of any other size are left as they are.
    void fitFrame(BgraFrame& frame, int viewWidth, int viewHeight) const;

private:
    int pageSize_(int viewSize) const;
    bool drawnForView_(const BgraFrame& frame, int viewWidth, int viewHeight) const;

    double level_ = 0;
    double factor_ = 1;
};

}
