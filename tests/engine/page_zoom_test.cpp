// Which frames the zoom brings to the view's size, and how.

#include <cmath>

#include <gtest/gtest.h>

#include "frames/page_zoom.hpp"

namespace enginetest {
namespace {

engine::BgraFrame filledFrame(int width, int height, uint8_t value) {
    engine::BgraFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign((size_t)width * (size_t)height * 4, value);
    return frame;
}

TEST(PageZoomFrames, FramesDrawnForTheViewAreBroughtToItsSizeOthersLeftAlone) {
    struct Case {
        double factor;
        int width;
        int height;
        bool scaled;
    };
    // A 400x300 view: CSS size 200x150 at factor 2, 333x250 at 1.2.
    const Case cases[] = {
        {2, 200, 150, true}, {2, 400, 300, false}, {2, 320, 240, false}, {1.2, 333, 250, true},
        {1.2, 334, 250, true}, {1.2, 399, 300, true}, {0.5, 800, 600, true}, {1, 200, 150, false},
    };
    for(const Case& c : cases) {
        engine::PageZoom zoom;
        zoom.setLevel(std::log(c.factor) / std::log(1.2));
        engine::BgraFrame frame = filledFrame(c.width, c.height, 9);
        zoom.fitFrame(frame, 400, 300);
        bool scaled = frame.width == 400 && frame.height == 300 && frame.pixels.size() == 400u * 300u * 4u;
        EXPECT_EQ(scaled && (c.width != 400 || c.height != 300), c.scaled) << c.factor << " " << c.width << "x" << c.height;
    }
}

TEST(PageZoomFrames, PagesLargerThanTheLargestFrameAreTakenScaledDown) {
    engine::PageZoom zoom;
    zoom.setLevel(std::log(0.25) / std::log(1.2));
    // A 1600x1200 view is a 6400x4800 page, sent at most 4096 wide.
    engine::BgraFrame frame = filledFrame(4096, 3072, 9);
    zoom.fitFrame(frame, 1600, 1200);
    EXPECT_EQ(frame.width, 1600);
    EXPECT_EQ(frame.height, 1200);
}

TEST(PageZoomFrames, ScalingKeepsAreasInPlace) {
    engine::PageZoom zoom;
    zoom.setLevel(std::log(2.0) / std::log(1.2));
    // Left half dark, right half light, at the CSS size of a 400x300 view.
    engine::BgraFrame frame = filledFrame(200, 150, 0);
    for(int y = 0; y < 150; ++y) {
        for(int x = 100; x < 200; ++x) {
            frame.pixels[((size_t)y * 200 + x) * 4] = 255;
        }
    }
    zoom.fitFrame(frame, 400, 300);
    ASSERT_EQ(frame.width, 400);
    EXPECT_EQ(frame.pixels[(150u * 400 + 10) * 4], 0);
    EXPECT_EQ(frame.pixels[(150u * 400 + 190) * 4], 0);
    EXPECT_EQ(frame.pixels[(150u * 400 + 210) * 4], 255);
    EXPECT_EQ(frame.pixels[(299u * 400 + 399) * 4], 255);
}

}
}
