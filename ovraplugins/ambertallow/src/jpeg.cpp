#include "jpeg.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <jpeglib.h>

void checkCondition(bool condition, const char* text, const char* file, int line) {
    if(condition) {
        return;
    }
    std::string msg = "FATAL ERROR ";
    msg += file;
    msg += ":";
    msg += std::to_string(line);
    msg += ": Condition '";
    msg += text;
    msg += "' does not hold\n";
    fwrite(msg.data(), 1, msg.size(), stderr);
    fflush(stderr);
    abort();
}

JPEGData::JPEGData(JPEGData&& src) noexcept
    : data(std::exchange(src.data, nullptr)),
      size(std::exchange(src.size, 0))
{}

JPEGData& JPEGData::operator=(JPEGData&& src) noexcept {
    if(this != &src) {
        free(data);
        data = std::exchange(src.data, nullptr);
        size = std::exchange(src.size, 0);
    }
    return *this;
}

JPEGData::~JPEGData() {
    free(data);
}

JPEGData compressJPEG(const uint8_t* image, size_t width, size_t height, size_t pitch, int quality) {
    CHECK(width > 0 && height > 0);
    CHECK(quality >= 1 && quality <= 100);

    jpeg_compress_struct info;
    jpeg_error_mgr errorManager;
    info.err = jpeg_std_error(&errorManager);
    jpeg_create_compress(&info);

    JPEGData result;
    jpeg_mem_dest(&info, &result.data, &result.size);

    // libjpeg-turbo reads the pixels as they are: the fourth byte is skipped
    // by its colour conversion, so no converted copy of a row is made.
    info.image_width = (JDIMENSION)width;
    info.image_height = (JDIMENSION)height;
    info.input_components = 4;
    info.in_color_space = JCS_EXT_BGRX;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if(quality <= 90) {
        info.dct_method = JDCT_IFAST;
    }
    jpeg_start_compress(&info, TRUE);

    while(info.next_scanline < info.image_height) {
        JSAMPROW row = (JSAMPROW)(image + 4 * pitch * info.next_scanline);
        jpeg_write_scanlines(&info, &row, 1);
    }

    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer grew by doubling; the answer that keeps it needs no spare room.
    if(unsigned char* trimmed = (unsigned char*)realloc(result.data, result.size)) {
        result.data = trimmed;
    }
    return result;
}
