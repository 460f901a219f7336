#pragma once

// The PNG encoder. One caller at a time, on any thread; it adds worker
// threads of its own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// Encodes images as 8-bit RGB PNG files, cutting each image into horizontal
// bands that are filtered and deflated in parallel.
class PNGCompressor {
public:
    // Uses the calling thread and threadCount - 1 workers of its own.
    explicit PNGCompressor(size_t threadCount);
    ~PNGCompressor();
    PNGCompressor(const PNGCompressor&) = delete;
    PNGCompressor& operator=(const PNGCompressor&) = delete;

    // The image has 4 bytes a pixel (blue, green, red, ignored); row y starts at
    // image + 4 * pitch * y. The returned pieces, written in order, are the PNG
    // file. Not to be called from two threads at once.
    std::vector<std::vector<uint8_t>> compress(const uint8_t* image, size_t width, size_t height, size_t pitch);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
