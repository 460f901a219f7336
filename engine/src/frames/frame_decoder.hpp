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

// Decodes the base64 text of a PNG image; false (and frame untouched) when
// it is not a valid PNG.
bool decodePngFrame(const std::string& base64, BgraFrame& frame);

}
