/*
 * Turns a zoom level into a factor, the factor into the page's viewport metrics, and a frame drawn
 * under them back into the view's exact size. setLevel keeps level and factor in step;
 * deviceMetrics and fitFrame both go through pageSize_, so a frame is judged by the same rounding
 * that the page was laid out with.
 */
#include "frames/page_zoom.hpp"

#include <algorithm>
#include <cmath>

namespace engine {

namespace {

const double MinFactor = 0.25;
const double MaxFactor = 5;
// The screencast's largest frame side: larger pages come scaled down to it.
const double LargestFrame = 4096;

// Where a destination pixel samples its source along one axis: the two
// source pixels and the second one's weight out of 256.
struct Sample {
    int first;
    int second;
    int weight;
};

// Pixel centres are mapped, not corners, and clamped so that edge pixels repeat: from 2 to 4
// pixels the sources are 0, 0.25, 0.75 and 1, the second being pixels 0 and 1 with weight 64.
std::vector<Sample> samples(int fromSize, int toSize) {
    std::vector<Sample> ret((size_t)toSize);
    const double scale = (double)fromSize / toSize;
    for(int i = 0; i < toSize; ++i) {
        double source = std::clamp((i + 0.5) * scale - 0.5, 0.0, (double)(fromSize - 1));
        int first = (int)source;
        ret[(size_t)i] = {first, std::min(first + 1, fromSize - 1), (int)std::lround((source - first) * 256)};
    }
    return ret;
}

// Bilinear scaling of 4-byte pixels, in fixed point.
std::vector<uint8_t> scaledPixels(const BgraFrame& from, int width, int height) {
    std::vector<uint8_t> to((size_t)width * (size_t)height * 4);
    const std::vector<Sample> columns = samples(from.width, width);
    const std::vector<Sample> rows = samples(from.height, height);
    const size_t stride = (size_t)from.width * 4;
    uint8_t* out = to.data();
    for(const Sample& row : rows) {
        const uint8_t* top = &from.pixels[(size_t)row.first * stride];
        const uint8_t* bottom = &from.pixels[(size_t)row.second * stride];
        for(const Sample& column : columns) {
            const size_t a = (size_t)column.first * 4;
            const size_t b = (size_t)column.second * 4;
            for(size_t channel = 0; channel < 4; ++channel) {
                // Both passes keep their full 8-bit fractions, so the result carries 16; adding
                // 32768 rounds it to nearest, and 255 * 65536 still fits an int.
                int upper = top[a + channel] * (256 - column.weight) + top[b + channel] * column.weight;
                int lower = bottom[a + channel] * (256 - column.weight) + bottom[b + channel] * column.weight;
                *out++ = (uint8_t)((upper * (256 - row.weight) + lower * row.weight + 32768) >> 16);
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
    // A limited level is worked back from its factor: level 10 gives 6.19, is held at 5 and kept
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
    // At least 1, as a small view at a large factor would round to 0.
    return std::max(1, (int)std::lround(viewSize / factor_));
}

Json PageZoom::deviceMetrics(int viewWidth, int viewHeight) const {
    return {{"width", pageSize_(viewWidth)}, {"height", pageSize_(viewHeight)}, {"deviceScaleFactor", factor_}, {"mobile", false}};
}

bool PageZoom::drawnForView_(const BgraFrame& frame, int viewWidth, int viewHeight) const {
    // The page's CSS size (scaled down to the largest frame), or its device
    // pixels (the CSS size times the factor), each rounded either way.
    auto near = [&](double width, double height) { return std::abs(frame.width - width) < 1.5 && std::abs(frame.height - height) < 1.5; };
    double pageWidth = pageSize_(viewWidth);
    double pageHeight = pageSize_(viewHeight);
    // One ratio for both sides: a 6000x4000 page comes as about 4096x2731.
    double fit = std::min({1.0, LargestFrame / pageWidth, LargestFrame / pageHeight});
    return near(pageWidth * fit, pageHeight * fit) || near(pageWidth * factor_, pageHeight * factor_);
}

void PageZoom::fitFrame(BgraFrame& frame, int viewWidth, int viewHeight) const {
    if(factor_ == 1 || (frame.width == viewWidth && frame.height == viewHeight) || !drawnForView_(frame, viewWidth, viewHeight)) {
        return;
    }
    // The scaling still reads the frame's old width and height, so these change only afterwards.
    frame.pixels = scaledPixels(frame, viewWidth, viewHeight);
    frame.width = viewWidth;
    frame.height = viewHeight;
}

}
