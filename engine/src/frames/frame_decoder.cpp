#include "frames/frame_decoder.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "cef/base64.hpp"

namespace engine {

namespace {

// No frame is larger than a view.
const png_uint_32 MaxSide = 16384;

struct MemoryReader {
    const unsigned char* data;
    size_t left;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    if(length > reader->left) {
        png_error(png, "truncated");
    }
    std::memcpy(out, reader->data, length);
    reader->data += length;
    reader->left -= length;
}

void onPngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void ignorePngWarning(png_structp, png_const_charp) {}

// What libpng may leave by longjmp: it holds no object of its own, so none is skipped.
bool readPng(png_structp png, png_infop info, MemoryReader& reader, BgraFrame& frame, std::vector<png_bytep>& rows) {
    if(setjmp(png_jmpbuf(png)) != 0) {
        return false;
    }
    png_set_user_limits(png, MaxSide, MaxSide);
    png_set_read_fn(png, &reader, readFromMemory);
    png_read_info(png, info);
    // Every kind of PNG to 8-bit BGR and a 255, colours as they are (no gamma).
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_strip_alpha(png);
    png_set_bgr(png);
    png_set_filler(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    frame.width = (int)png_get_image_width(png, info);
    frame.height = (int)png_get_image_height(png, info);
    if(png_get_rowbytes(png, info) != (size_t)frame.width * 4) {
        return false;
    }
    size_t size = (size_t)frame.width * (size_t)frame.height * 4;
    // The buffer of a much larger frame is given up.
    if(frame.pixels.capacity() > 2 * size) {
        std::vector<uint8_t>().swap(frame.pixels);
    }
    frame.pixels.resize(size);
    rows.resize((size_t)frame.height);
    for(size_t y = 0; y < rows.size(); ++y) {
        rows[y] = frame.pixels.data() + y * (size_t)frame.width * 4;
    }
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

// Decodes with libpng into frame's buffer; false on a broken image.
bool decodePng(const std::vector<unsigned char>& data, BgraFrame& frame) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, ignorePngWarning);
    if(png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{data.data(), data.size()};
    std::vector<png_bytep> rows;
    bool read = info != nullptr && readPng(png, info, reader, frame, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    return read;
}

}

bool decodePngFrame(const std::string& base64, BgraFrame& frame) {
    std::vector<unsigned char> data;
    if(decodeBase64(base64, data) && decodePng(data, frame)) {
        return true;
    }
    frame.width = 0;
    frame.height = 0;
    return false;
}

BgraFrame& uiThreadFrame() {
    static BgraFrame frame;
    return frame;
}

}
