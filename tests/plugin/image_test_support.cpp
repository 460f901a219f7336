/*
 * Makes repeatable test pixels and turns encoded files back into RGB, so that an encoder's output
 * can be compared with its source. Images start as BGRX buffers filled from a seeded generator;
 * toRGB reduces them to the packed form that both decoders return, and psnr compares two such
 * forms. A failed decode is recorded as a test failure and gives an empty image.
 */
#include "image_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <random>

#include <jpeglib.h>
#include <png.h>

namespace ambertallow::test {

namespace {

// The base must stay the first member: jpegErrorExit gets only a pointer to it and casts that to
// the whole struct to reach jump.
struct JPEGErrorManager {
    jpeg_error_mgr base;
    jmp_buf jump;
};

// libjpeg requires that error_exit does not return, hence the jump back into decodeJPEG, where
// setjmp then yields 1.
void jpegErrorExit(j_common_ptr info) {
    longjmp(((JPEGErrorManager*)info->err)->jump, 1);
}

void fillNoise(std::vector<uint8_t>& bytes, unsigned seed) {
    std::mt19937 engine(seed);
    for(uint8_t& byte : bytes) {
        byte = (uint8_t)engine();
    }
}

}

BGRXImage makeGradientImage(size_t width, size_t height, size_t pitch) {
    BGRXImage image{width, height, pitch, std::vector<uint8_t>(4 * pitch * height)};
    // Noise goes in first, and the loop then overwrites only three bytes of each pixel inside the
    // width.
    fillNoise(image.pixels, 7);
    for(size_t y = 0; y < height; ++y) {
        for(size_t x = 0; x < width; ++x) {
            uint8_t* px = image.pixels.data() + 4 * (pitch * y + x);
            // Cells of 40 by 30 pixels: x = 200, y = 0 gives 5 + 0, a band, while x = 40, y = 0
            // gives 1.
            bool band = (x / 40 + y / 30) % 5 == 0;
            px[0] = band ? 20 : (uint8_t)(255 * x / std::max<size_t>(width, 2));
            px[1] = band ? 200 : (uint8_t)(255 * y / std::max<size_t>(height, 2));
            px[2] = (uint8_t)(128 + 100 * std::sin((double)(x + 2 * y) / 50.0));
        }
    }
    return image;
}

BGRXImage makeNoiseImage(size_t width, size_t height, size_t pitch, unsigned seed) {
    BGRXImage image{width, height, pitch, std::vector<uint8_t>(4 * pitch * height)};
    fillNoise(image.pixels, seed);
    return image;
}

RGBImage toRGB(const BGRXImage& image) {
    RGBImage rgb{image.width, image.height, {}};
    rgb.pixels.reserve(3 * image.width * image.height);
    for(size_t y = 0; y < image.height; ++y) {
        for(size_t x = 0; x < image.width; ++x) {
            const uint8_t* px = image.pixel(x, y);
            rgb.pixels.insert(rgb.pixels.end(), {px[2], px[1], px[0]});
        }
    }
    return rgb;
}

RGBImage decodeJPEG(const uint8_t* data, size_t size) {
    jpeg_decompress_struct info;
    JPEGErrorManager errorManager;
    info.err = jpeg_std_error(&errorManager.base);
    errorManager.base.error_exit = jpegErrorExit;
    RGBImage result;
    if(setjmp(errorManager.jump)) {
        jpeg_destroy_decompress(&info);
        ADD_FAILURE() << "JPEG decoding failed";
        return RGBImage();
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, (unsigned long)size);
    jpeg_read_header(&info, TRUE);
    // Set between reading the header, which picks a default, and starting decompression, which
    // fixes the output format.
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    result.width = info.output_width;
    result.height = info.output_height;
    result.pixels.resize(3 * result.width * result.height);
    while(info.output_scanline < info.output_height) {
        JSAMPROW row = result.pixels.data() + 3 * result.width * info.output_scanline;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return result;
}

RGBImage decodePNG(const std::vector<uint8_t>& file) {
    png_image image;
    memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if(!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        ADD_FAILURE() << "PNG header unreadable: " << image.message;
        return RGBImage();
    }
    // Replaces the format found in the file, so that libpng converts to three bytes a pixel;
    // PNG_IMAGE_SIZE below depends on it.
    image.format = PNG_FORMAT_RGB;
    RGBImage result{image.width, image.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(image))};
    if(!png_image_finish_read(&image, nullptr, result.pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "PNG decoding failed: " << image.message;
        png_image_free(&image);
        return RGBImage();
    }
    return result;
}

// A difference of 1 in every byte gives a mean square of 1 and about 48.1 dB; equal images give
// infinity. On a size mismatch the test fails, but the loop stays within the shorter image.
double psnr(const RGBImage& a, const RGBImage& b) {
    EXPECT_EQ(a.pixels.size(), b.pixels.size());
    double sum = 0.0;
    for(size_t i = 0; i < std::min(a.pixels.size(), b.pixels.size()); ++i) {
        double diff = (double)a.pixels[i] - (double)b.pixels[i];
        sum += diff * diff;
    }
    double mse = sum / (double)std::max<size_t>(a.pixels.size(), 1);
    return mse == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<uint8_t> joinPieces(const std::vector<std::vector<uint8_t>>& pieces) {
    std::vector<uint8_t> file;
    for(const std::vector<uint8_t>& piece : pieces) {
        file.insert(file.end(), piece.begin(), piece.end());
    }
    return file;
}

}
