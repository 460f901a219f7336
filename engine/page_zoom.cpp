/*
 * Turns a zoom level into a factor, 1.2 to the power of the level, and fits the page's frames to
 * the view under it. setLevel stores level and factor together; deviceMetrics then lays the page
 * out at the view's size divided by the factor, and fitFrame scales the frames that come back. A
 * frame that matches neither size of the zoomed page is left alone, so its size still tells the
 * caller that it is another one.
 */
#include "page_zoom.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

const double MinFactor = 0.25;
const double MaxFactor = 5;

// Bilinear scaling of 4-byte pixels.
std::vector<uint8_t> scaledPixels(const BgraFrame& from, int width, int height) {
    std::vector<uint8_t> to((size_t)width * (size_t)height * 4);
    const double scaleX = (double)from.width / width;
    const double scaleY = (double)from.height / height;
    for(int y = 0; y < height; ++y) {
        // Pixel centres are mapped, not corners: halving 4 rows puts row 0 at 0.5 * 2 - 0.5 = 0.5,
        // an even blend of rows 0 and 1. The clamp keeps the edges inside the frame, which must
        // not be empty.
        double sourceY = std::clamp((y + 0.5) * scaleY - 0.5, 0.0, (double)(from.height - 1));
        int y0 = (int)sourceY;
        int y1 = std::min(y0 + 1, from.height - 1);
        double fy = sourceY - y0;
        for(int x = 0; x < width; ++x) {
            double sourceX = std::clamp((x + 0.5) * scaleX - 0.5, 0.0, (double)(from.width - 1));
            int x0 = (int)sourceX;
            int x1 = std::min(x0 + 1, from.width - 1);
            double fx = sourceX - x0;
            const uint8_t* a = &from.pixels[((size_t)y0 * from.width + x0) * 4];
            const uint8_t* b = &from.pixels[((size_t)y0 * from.width + x1) * 4];
            const uint8_t* c = &from.pixels[((size_t)y1 * from.width + x0) * 4];
            const uint8_t* d = &from.pixels[((size_t)y1 * from.width + x1) * 4];
            uint8_t* out = &to[((size_t)y * width + x) * 4];
            for(int channel = 0; channel < 4; ++channel) {
                double top = a[channel] + (b[channel] - a[channel]) * fx;
                double bottom = c[channel] + (d[channel] - c[channel]) * fx;
                out[channel] = (uint8_t)std::lround(top + (bottom - top) * fy);
            }
        }
    }
    return to;
}

}

bool PageZoom::setLevel(double level) {
    if(!std::isfinite(level)) {
        return false;
    }
    double wanted = std::pow(1.2, level);
    double factor = std::clamp(wanted, MinFactor, MaxFactor);
    // A level beyond the limits is kept as the limit's own level: 10 gives 6.19, cut to 5 and kept
    // as about 8.83, so asking for 10 again changes nothing.
    double kept = factor == wanted ? level : std::log(factor) / std::log(1.2);
    if(kept == level_) {
        return false;
    }
    level_ = kept;
    factor_ = factor;
    return true;
}

int PageZoom::pageSize_(int viewSize) const {
    return std::max(1, (int)std::lround(viewSize / factor_));
}

Json PageZoom::deviceMetrics(int viewWidth, int viewHeight) const {
    return {{"width", pageSize_(viewWidth)}, {"height", pageSize_(viewHeight)}, {"deviceScaleFactor", factor_}, {"mobile", false}};
}

bool PageZoom::drawnForView_(const BgraFrame& frame, int viewWidth, int viewHeight) const {
    // The page's CSS size, or its device pixels (the CSS size times the
    // factor), each rounded either way.
    auto near = [&](double width, double height) { return std::abs(frame.width - width) < 1.5 && std::abs(frame.height - height) < 1.5; };
    double pageWidth = pageSize_(viewWidth);
    double pageHeight = pageSize_(viewHeight);
    // At factor 1.2 a view 1000 wide has a page of 833, or 999.6 device pixels, so widths of 999
    // and 1000 both match.
    return near(pageWidth, pageHeight) || near(pageWidth * factor_, pageHeight * factor_);
}

void PageZoom::fitFrame(BgraFrame& frame, int viewWidth, int viewHeight) const {
    if(factor_ == 1 || (frame.width == viewWidth && frame.height == viewHeight) || !drawnForView_(frame, viewWidth, viewHeight)) {
        return;
    }
    // Before the new size is set, as the scaling reads the old one.
    frame.pixels = scaledPixels(frame, viewWidth, viewHeight);
    frame.width = viewWidth;
    frame.height = viewHeight;
}

}
