#pragma once

// Test images and decoders for the image encoders' output.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ambertallow::test {

// Pixels of 4 bytes (blue, green, red, fourth), rows pitch pixels apart.
struct BGRXImage {
    size_t width = 0;
    size_t height = 0;
    size_t pitch = 0;
    std::vector<uint8_t> pixels;

    const uint8_t* data() const { return pixels.data(); }
    const uint8_t* pixel(size_t x, size_t y) const { return pixels.data() + 4 * (pitch * y + x); }
};

// Red, green and blue bytes, rows packed.
struct RGBImage {
    size_t width = 0;
    size_t height = 0;
    std::vector<uint8_t> pixels;
};

// Smooth gradients with a few sharp edges; the fourth bytes and the pixels
// past the width hold noise that must never reach an encoded image.
BGRXImage makeGradientImage(size_t width, size_t height, size_t pitch);

// Noise in every byte.
BGRXImage makeNoiseImage(size_t width, size_t height, size_t pitch, unsigned seed);

// The colour bytes of the image in RGB order, rows packed.
RGBImage toRGB(const BGRXImage& image);

// Decoded with libjpeg; fails the test on a decoding error.
RGBImage decodeJPEG(const uint8_t* data, size_t size);

// Decoded with libpng; fails the test on a decoding error.
RGBImage decodePNG(const std::vector<uint8_t>& file);

// Peak signal-to-noise ratio in dB between two images of the same size.
double psnr(const RGBImage& a, const RGBImage& b);

// Concatenates pieces into one file.
std::vector<uint8_t> joinPieces(const std::vector<std::vector<uint8_t>>& pieces);

}
