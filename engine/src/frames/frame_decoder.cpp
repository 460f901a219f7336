#include "frames/frame_decoder.hpp"

#include <csetjmp>
#include <cstring>

#include <png.h>

#include "cef_parser.hpp"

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
    frame.pixels.resize((size_t)frame.width * (size_t)frame.height * 4);
    rows.resize((size_t)frame.height);
    for(size_t y = 0; y < rows.size(); ++y) {
        rows[y] = frame.pixels.data() + y * (size_t)frame.width * 4;
    }
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    return true;
}

// Decodes with libpng; false on a broken image.
bool decodePng(const unsigned char* data, size_t size, BgraFrame& out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, ignorePngWarning);
    if(png == nullptr) {
        return false;
    }
    png_infop info = png_create_info_struct(png);
    MemoryReader reader{data, size};
    BgraFrame frame;
    std::vector<png_bytep> rows;
    bool read = info != nullptr && readPng(png, info, reader, frame, rows);
    png_destroy_read_struct(&png, &info, nullptr);
    if(read) {
        out = std::move(frame);
    }
    return read;
}

}

bool decodePngFrame(const std::string& base64, BgraFrame& frame) {
    CefRefPtr<CefBinaryValue> bytes = CefBase64Decode(base64);
    if(!bytes) {
        return false;
    }
    std::vector<unsigned char> data(bytes->GetSize());
    bytes->GetData(data.data(), data.size(), 0);
    return decodePng(data.data(), data.size(), frame);
}

}
