// PNG frames decoded one after another into the same frame, as the UI thread does.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frames/frame_decoder.hpp"

namespace enginetest {
namespace {

// 3x2 RGB: red, green, blue over three greys.
const char* const RgbPng = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAF0lEQVR4nGP4z8DAAMFcInIaRjZuAVEAM1kEwOQkmMsAAAAASUVORK5CYII=";
// 2x1 RGBA: (1, 2, 3, alpha 4) and (250, 251, 252, alpha 0).
const char* const RgbaPng = "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAEUlEQVR4nGNgZGJm+fX7DwMACRYC/IJPhisAAAAASUVORK5CYII=";
// The 3x2 image cut short in its data.
const char* const TruncatedPng = "iVBORw0KGgoAAAANSUhEUgAAAAMAAAACCAIAAAASFvFNAAAAF0lEQVR4nGP4z8DAAMFcInIaRjZuAVEA";

const std::vector<uint8_t> RgbPixels = {
    0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 30, 20, 10, 255, 60, 50, 40, 255, 90, 80, 70, 255,
};
// Alpha is dropped: frames are opaque.
const std::vector<uint8_t> RgbaPixels = {3, 2, 1, 255, 252, 251, 250, 255};

TEST(FrameDecoder, OneFrameTakesEachPictureInTurnAndHoldsNoneAfterABrokenOne) {
    struct Case {
        const char* name;
        std::string base64;
        bool decoded;
        int width;
        int height;
        std::vector<uint8_t> pixels;
    };
    const Case cases[] = {
        {"RGB", RgbPng, true, 3, 2, RgbPixels},
        {"a smaller RGBA after it", RgbaPng, true, 2, 1, RgbaPixels},
        {"a truncated PNG", TruncatedPng, false, 0, 0, {}},
        {"the RGB again", RgbPng, true, 3, 2, RgbPixels},
        {"text that is not base64", "Zm9*", false, 0, 0, {}},
        {"base64 that is not a PNG", "Zm9vYmFy", false, 0, 0, {}},
        {"the RGBA again", RgbaPng, true, 2, 1, RgbaPixels},
    };
    engine::BgraFrame frame;
    for(const Case& c : cases) {
        EXPECT_EQ(engine::decodePngFrame(c.base64, frame), c.decoded) << c.name;
        EXPECT_EQ(frame.width, c.width) << c.name;
        EXPECT_EQ(frame.height, c.height) << c.name;
        if(c.decoded) {
            EXPECT_EQ(frame.pixels, c.pixels) << c.name;
        }
    }
}

}
}
