#pragma once

// Turns the PNG frames that Chromium sends into BGRA pixels.

#include <cstdint>
#include <string>
#include <vector>

namespace engine {

struct BgraFrame {
    int width = 0;
    int height = 0;
    // width * height pixels of 4 bytes: blue, green, red, 255.
    std::vector<uint8_t> pixels;
};

// Decodes the base64 text of a PNG image into frame, reusing its pixel buffer
// (one more than twice the picture's size is given up); false when it is not
// a valid PNG, and then frame holds no picture (its size 0).
bool decodePngFrame(const std::string& base64, BgraFrame& frame);

// The frame that the UI thread decodes every browser's frames into, one at a
// time: its buffer stays, since a new one of a few MiB for every frame cost
// more than the decoding (its pages faulted in: measured). UI thread only.
BgraFrame& uiThreadFrame();

}
