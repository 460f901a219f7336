/*
 * Checks compressJPEG against libjpeg-turbo, by decoding its output and by comparing it byte for
 * byte with a reference encoder. The tests feed it BGRX images from the shared helpers through
 * encode, then look at the returned JPEGData: its bytes, and how its buffer is moved, reused and
 * trimmed. The last group runs bad arguments in child processes, since those calls end in an
 * abort.
 */
#include "image_test_support.hpp"
#include "jpeg.hpp"

#include "common.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <unistd.h>

#include <jpeglib.h>

namespace {

using ambertallow::test::BGRXImage;
using ambertallow::test::decodeJPEG;
using ambertallow::test::makeGradientImage;
using ambertallow::test::makeNoiseImage;
using ambertallow::test::psnr;
using ambertallow::test::RGBImage;
using ambertallow::test::toRGB;

JPEGData encode(const BGRXImage& image, int quality) {
    return compressJPEG(image.data(), image.width, image.height, image.pitch, quality);
}

std::vector<uint8_t> bytesOf(const JPEGData& jpeg) {
    return std::vector<uint8_t>(jpeg.data, jpeg.data + jpeg.size);
}

// libjpeg-turbo with the given DCT method and otherwise default settings.
std::vector<uint8_t> referenceJPEG(const RGBImage& image, int quality, J_DCT_METHOD method) {
    jpeg_compress_struct info;
    jpeg_error_mgr errorManager;
    info.err = jpeg_std_error(&errorManager);
    jpeg_create_compress(&info);
    // With a null buffer and size 0, jpeg_mem_dest allocates the memory itself and leaves it to
    // the caller, hence the free below.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = (JDIMENSION)image.width;
    info.image_height = (JDIMENSION)image.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    // Comes after jpeg_set_defaults, which would overwrite the method.
    info.dct_method = method;
    jpeg_start_compress(&info, TRUE);
    while(info.next_scanline < info.image_height) {
        JSAMPROW row = (JSAMPROW)image.pixels.data() + 3 * image.width * info.next_scanline;
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer pointer and size are final only once jpeg_finish_compress has run.
    std::vector<uint8_t> bytes(buffer, buffer + size);
    free(buffer);
    return bytes;
}

struct QualityCase {
    int quality;
    double minPSNR;
};

// GoogleTest finds this by argument type and uses it to describe the parameter in its messages.
void PrintTo(const QualityCase& c, std::ostream* out) {
    *out << "quality " << c.quality;
}

class JPEGQuality : public testing::TestWithParam<QualityCase> {};

TEST_P(JPEGQuality, DecodesCloseToTheSource) {
    // Neither 301 nor 203 is a multiple of 8, so the right and bottom edges fall in partly filled
    // blocks.
    BGRXImage image = makeGradientImage(301, 203, 301);
    JPEGData jpeg = encode(image, GetParam().quality);
    RGBImage decoded = decodeJPEG(jpeg.data, jpeg.size);
    ASSERT_EQ(decoded.width, 301u);
    ASSERT_EQ(decoded.height, 203u);
    EXPECT_GT(psnr(decoded, toRGB(image)), GetParam().minPSNR);
}

// The pair 90 and 91 lies on both sides of the change of DCT method that the next test pins down.
INSTANTIATE_TEST_SUITE_P(Qualities, JPEGQuality, testing::Values(
    QualityCase{1, 20.0},
    QualityCase{10, 24.0},
    QualityCase{50, 29.0},
    QualityCase{90, 32.0},
    QualityCase{91, 32.0},
    QualityCase{100, 32.0}
));

TEST(JPEG, FastDCTUpToQuality90AndDefaultDCTAbove) {
    BGRXImage image = makeNoiseImage(64, 48, 64, 3);
    RGBImage rgb = toRGB(image);
    for(int quality : {10, 90, 91, 100}) {
        std::vector<uint8_t> fast = referenceJPEG(rgb, quality, JDCT_IFAST);
        std::vector<uint8_t> slow = referenceJPEG(rgb, quality, JDCT_ISLOW);
        // If both methods gave the same bytes, the comparison below could not tell which one was
        // used.
        ASSERT_NE(fast, slow) << "quality " << quality;
        EXPECT_EQ(bytesOf(encode(image, quality)), quality <= 90 ? fast : slow) << "quality " << quality;
    }
}

TEST(JPEG, PixelsPastTheWidthAndFourthBytesNeverReachTheOutput) {
    // Each row has 13 noisy pixels past the width of 37, while tight has none and keeps 0 in its
    // fourth bytes, because only 3 bytes a pixel are copied.
    BGRXImage wide = makeNoiseImage(37, 29, 50, 11);
    BGRXImage tight{37, 29, 37, std::vector<uint8_t>(4 * 37 * 29)};
    for(size_t y = 0; y < 29; ++y) {
        for(size_t x = 0; x < 37; ++x) {
            memcpy(tight.pixels.data() + 4 * (37 * y + x), wide.pixel(x, y), 3);
        }
    }
    EXPECT_EQ(bytesOf(encode(wide, 75)), bytesOf(encode(tight, 75)));
}

TEST(JPEG, OnePixelGivesABaselineJPEG) {
    // The bytes are blue, green, red and an ignored 99, so the decoded RGB should be near 30, 200,
    // 10.
    BGRXImage image{1, 1, 1, {10, 200, 30, 99}};
    JPEGData jpeg = encode(image, 100);
    ASSERT_GE(jpeg.size, 4u);
    EXPECT_EQ(jpeg.data[0], 0xFF);
    EXPECT_EQ(jpeg.data[1], 0xD8);
    std::vector<uint8_t> bytes = bytesOf(jpeg);
    // This marker opens the frame header of a baseline JPEG; a progressive one has 0xFF 0xC2
    // instead.
    const uint8_t sof0[] = {0xFF, 0xC0};
    EXPECT_NE(std::search(bytes.begin(), bytes.end(), sof0, sof0 + 2), bytes.end());
    RGBImage decoded = decodeJPEG(jpeg.data, jpeg.size);
    ASSERT_EQ(decoded.width, 1u);
    ASSERT_EQ(decoded.height, 1u);
    EXPECT_NEAR(decoded.pixels[0], 30, 3);
    EXPECT_NEAR(decoded.pixels[1], 200, 3);
    EXPECT_NEAR(decoded.pixels[2], 10, 3);
}

TEST(JPEG, MovingLeavesTheSourceEmpty) {
    BGRXImage image = makeGradientImage(8, 8, 8);
    JPEGData jpeg = encode(image, 50);
    unsigned char* buffer = jpeg.data;
    unsigned long size = jpeg.size;
    size_t capacity = jpeg.capacity;
    JPEGData moved(std::move(jpeg));
    EXPECT_EQ(jpeg.data, nullptr);
    EXPECT_EQ(jpeg.size, 0u);
    EXPECT_EQ(jpeg.capacity, 0u);
    EXPECT_EQ(moved.data, buffer);
    EXPECT_EQ(moved.size, size);
    EXPECT_EQ(moved.capacity, capacity);
}

// An earlier file's buffer is written into while it has room, and grows when
// it has not; the file is the one written into no buffer.
TEST(JPEG, AnEarlierFilesBufferIsWrittenIntoAndGrowsWhenTooSmall) {
    BGRXImage image = makeNoiseImage(120, 90, 120, 5);
    std::vector<uint8_t> alone = bytesOf(encode(image, 80));
    struct Case {
        const char* name;
        BGRXImage earlier;
        bool hasRoom;
    };
    const Case cases[] = {
        {"a larger file's buffer", makeNoiseImage(240, 180, 240, 6), true},
        {"a smaller file's buffer", makeGradientImage(8, 8, 8), false},
    };
    for(const Case& c : cases) {
        JPEGData earlier = encode(c.earlier, 80);
        // Trimming makes the capacity equal the file size, so hasRoom depends on the earlier file
        // alone and not on spare space behind it.
        earlier.trim();
        // Noted before earlier is moved from.
        unsigned char* buffer = earlier.data;
        size_t capacity = earlier.capacity;
        JPEGData jpeg = compressJPEG(image.data(), image.width, image.height, image.pitch, 80, std::move(earlier));
        EXPECT_EQ(bytesOf(jpeg), alone) << c.name;
        if(c.hasRoom) {
            EXPECT_EQ(jpeg.data, buffer) << c.name;
            EXPECT_EQ(jpeg.capacity, capacity) << c.name;
        } else {
            // The address is not compared here, as a grown buffer may stay in place or move.
            EXPECT_GE(jpeg.capacity, jpeg.size) << c.name;
            EXPECT_GT(jpeg.capacity, capacity) << c.name;
        }
    }
}

TEST(JPEG, TrimKeepsTheFileAndNoRoomAfterIt) {
    JPEGData jpeg = encode(makeNoiseImage(120, 90, 120, 5), 80);
    std::vector<uint8_t> bytes = bytesOf(jpeg);
    // Without spare room to begin with, the trim would have nothing to show.
    ASSERT_GT(jpeg.capacity, jpeg.size);
    jpeg.trim();
    EXPECT_EQ(jpeg.capacity, jpeg.size);
    EXPECT_EQ(bytesOf(jpeg), bytes);
}

struct FatalCase {
    size_t width;
    size_t height;
    int quality;
    const char* message;
};

void PrintTo(const FatalCase& c, std::ostream* out) {
    *out << c.width << "x" << c.height << " quality " << c.quality;
}

class JPEGFatal : public testing::TestWithParam<FatalCase> {};

TEST_P(JPEGFatal, BadArgumentsAbortWithoutThePanicCallback) {
    // This style starts the child by running the test binary anew instead of continuing from a
    // bare fork, which matters once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FatalCase& c = GetParam();
    uint8_t pixel[4] = {0, 0, 0, 0};
    // The callback would end the child with exit code 3, so death by SIGABRT with the expected
    // text on stderr shows that it was not called.
    EXPECT_EXIT({
        ambertallow::setPanicCallback([](const char*, const char*) { _exit(3); });
        compressJPEG(pixel, c.width, c.height, 1, c.quality);
    }, testing::KilledBySignal(SIGABRT), c.message);
}

INSTANTIATE_TEST_SUITE_P(Arguments, JPEGFatal, testing::Values(
    FatalCase{0, 1, 50, "FATAL ERROR .*jpeg\\.cpp:[0-9]+: Condition 'width > 0 && height > 0' does not hold"},
    FatalCase{1, 0, 50, "FATAL ERROR .*jpeg\\.cpp:[0-9]+: Condition 'width > 0 && height > 0' does not hold"},
    FatalCase{1, 1, 0, "FATAL ERROR .*jpeg\\.cpp:[0-9]+: Condition 'quality >= 1 && quality <= 100' does not hold"},
    FatalCase{1, 1, 101, "FATAL ERROR .*jpeg\\.cpp:[0-9]+: Condition 'quality >= 1 && quality <= 100' does not hold"}
));

}
