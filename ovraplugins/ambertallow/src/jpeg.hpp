#pragma once

// The JPEG encoder on libjpeg-turbo and the encoders' own fatal check. No
// state; any thread (the image compressor's).

#include <cstddef>
#include <cstdint>

// The encoders' own fatal check. It writes straight to standard error and
// aborts, without the plug-in's panic callback, so that it works on any thread.
void checkCondition(bool condition, const char* text, const char* file, int line);

#define CHECK(condition) checkCondition((bool)(condition), #condition, __FILE__, __LINE__)

// One encoded JPEG file: the first size bytes of a malloc buffer of
// capacity bytes.
struct JPEGData {
    unsigned char* data = nullptr;
    unsigned long size = 0;
    size_t capacity = 0;

    JPEGData() = default;
    JPEGData(JPEGData&& src) noexcept;
    JPEGData& operator=(JPEGData&& src) noexcept;
    JPEGData(const JPEGData&) = delete;
    JPEGData& operator=(const JPEGData&) = delete;
    ~JPEGData();

    // Gives the room after the file back.
    void trim();
};

// Encodes an image of 4 bytes a pixel (blue, green, red, ignored); row y
// starts at image + 4 * pitch * y. Quality is the libjpeg quality, 1 to 100.
// The file is written into the buffer of an earlier one when given (it grows
// as needed), so that an encoder that hands its buffers back writes into
// memory that is already mapped; the room after the file is kept.
JPEGData compressJPEG(const uint8_t* image, size_t width, size_t height, size_t pitch, int quality, JPEGData buffer = {});
