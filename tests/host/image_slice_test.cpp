/*
 * Checks how ImageSlice makes images, cuts slices that share their pixels, fills, copies and draws
 * icons from letters. Rectangles are given as start and end column, then start and end row, with
 * the ends exclusive. numbered() writes the position of a pixel into its colours, so a wrong
 * offset shows up as a wrong number. pixelAt() reads the bytes straight from memory and therefore
 * needs a position inside the image.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "image_slice.hpp"

namespace {

// The blue, green, red and fourth byte of a pixel.
std::vector<int> pixelAt(const ImageSlice& image, int x, int y) {
    // The pitch counts pixels, not bytes, so the factor 4 applies to the whole sum. With pitch 10,
    // pixel (3, 5) starts at byte 4 * 53 = 212.
    const uint8_t* p = image.data() + 4 * (x + image.pitch() * y);
    return {p[0], p[1], p[2], p[3]};
}

// A w x h image whose pixel (x, y) has blue x, green y, red 7 and fourth byte 9.
ImageSlice numbered(int width, int height) {
    ImageSlice image = ImageSlice::createImage(width, height, 9);
    for(int y = 0; y < height; ++y) {
        for(int x = 0; x < width; ++x) {
            // setPixel() takes red, green, blue, the reverse of their order in memory, and leaves
            // the fourth byte alone. Coordinates have to stay below 256 to remain distinct.
            image.setPixel(x, y, 7, (uint8_t)y, (uint8_t)x);
        }
    }
    return image;
}

TEST(ImageSlice, EmptyImagesAreMadeWithoutFailing) {
    for(auto [w, h] : {std::pair{0, 0}, {0, 5}, {5, 0}}) {
        ImageSlice image = ImageSlice::createImage(w, h, 255);
        EXPECT_EQ(image.width(), w);
        EXPECT_EQ(image.height(), h);
        EXPECT_EQ(image.pitch(), w);
    }
}

TEST(ImageSlice, NewImageHasEveryByteSetAndStartsAtTheOrigin) {
    ImageSlice image = ImageSlice::createImage(3, 2, 255);
    EXPECT_EQ(pixelAt(image, 2, 1), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(image.globalX(), 0);
    EXPECT_EQ(image.globalY(), 0);
}

TEST(ImageSliceDeathTest, SizesBeyondTheLimitsAreFatal) {
    EXPECT_EXIT(ImageSlice::createImage(238609294, 0, 0), testing::KilledBySignal(SIGABRT), "Requirement 'width < Limit && height < Limit' failed");
    EXPECT_EXIT(ImageSlice::createImage(1, 238609294, 0), testing::KilledBySignal(SIGABRT), "Requirement 'width < Limit && height < Limit' failed");
    // Each size passes its own limit here, but the two together do not. For height 119304 the
    // quotient Limit / height is 2000, so width 2000 is refused, while the test below gets through
    // with 1999.
    EXPECT_EXIT(ImageSlice::createImage(2000, 119304, 0), testing::KilledBySignal(SIGABRT), "Requirement 'width < Limit / height' failed");
    EXPECT_EXIT(ImageSlice::createImage(16000, 16000, 0), testing::KilledBySignal(SIGABRT), "Requirement 'width < Limit / height' failed");
    EXPECT_EXIT(ImageSlice::createImage(-1, 1, 0), testing::KilledBySignal(SIGABRT), "Requirement 'width >= 0 && height >= 0' failed");
}

TEST(ImageSlice, LargestImageOfAHeightPassesTheChecks) {
    ImageSlice image = ImageSlice::createImage(1999, 119304, 0);
    EXPECT_EQ(image.width(), 1999);
}

TEST(ImageSlice, SubRectIsClampedToTheSlice) {
    ImageSlice image = ImageSlice::createImage(10, 10, 0);
    // Column -5 is raised to 0. End row 1 lies before start row 2, which gives height 0 rather
    // than -1, and the slice still starts at row 2: 20 pixels, or 80 bytes, into the image.
    ImageSlice part = image.subRect(-5, 3, 2, 1);
    EXPECT_EQ(part.width(), 3);
    EXPECT_EQ(part.height(), 0);
    EXPECT_EQ(part.globalX(), 0);
    EXPECT_EQ(part.globalY(), 2);
    EXPECT_EQ(part.data(), image.data() + 4 * 20);
}

TEST(ImageSlice, SubRectOfASubRectAddsUpTheGlobalPositionAndSharesPixels) {
    ImageSlice image = numbered(10, 10);
    // The first cut is 7 x 6 pixels at (2, 3). In the second, end column 20 is cut to 7, which
    // leaves 6 columns and 2 rows. The corner adds up to (2 + 1, 3 + 2) = (3, 5).
    ImageSlice inner = image.subRect(2, 9, 3, 9).subRect(1, 20, 2, 4);
    EXPECT_EQ(inner.width(), 6);
    EXPECT_EQ(inner.height(), 2);
    EXPECT_EQ(inner.pitch(), 10);
    EXPECT_EQ(inner.globalX(), 3);
    EXPECT_EQ(inner.globalY(), 5);
    EXPECT_EQ(pixelAt(inner, 0, 0), (std::vector<int>{3, 5, 7, 9}));
    // Written through the inner slice and read through the whole image, which proves that the
    // pixels are shared.
    inner.setPixel(0, 0, 1, 2, 3);
    EXPECT_EQ(pixelAt(image, 3, 5), (std::vector<int>{3, 2, 1, 9}));
}

TEST(ImageSlice, FillsChangeOnlyTheClampedRectangle) {
    ImageSlice image = ImageSlice::createImage(4, 4, 0);
    image.fill(3, 1, 0, 4, 200);
    EXPECT_EQ(pixelAt(image, 1, 1), (std::vector<int>{0, 0, 0, 0})) << "endX below startX fills nothing";
    // Clamping leaves columns 0 and 1 of row 3.
    image.fill(-3, 2, 3, 99, 200);
    EXPECT_EQ(pixelAt(image, 1, 3), (std::vector<int>{200, 200, 200, 200}));
    EXPECT_EQ(pixelAt(image, 2, 3), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(image, 1, 2), (std::vector<int>{0, 0, 0, 0}));
    image.fill(1, 2, 3, 4, 10, 20, 30);
    EXPECT_EQ(pixelAt(image, 1, 3), (std::vector<int>{30, 20, 10, 200})) << "a colour fill keeps the fourth byte";
}

TEST(ImageSlice, SetPixelOutsideTheSliceDoesNothing) {
    ImageSlice image = ImageSlice::createImage(4, 4, 0);
    ImageSlice part = image.subRect(1, 3, 1, 3);
    // These points are outside the 2 x 2 part but inside the image around it. Writing without a
    // check would change a neighbouring pixel, so the loop below looks at the whole image.
    for(auto [x, y] : {std::pair{-1, 0}, {2, 0}, {0, -1}, {0, 2}}) {
        part.setPixel(x, y, 255, 255, 255);
    }
    for(int y = 0; y < 4; ++y) {
        for(int x = 0; x < 4; ++x) {
            EXPECT_EQ(pixelAt(image, x, y), (std::vector<int>{0, 0, 0, 0})) << x << "," << y;
        }
    }
}

TEST(ImageSlice, BlitCopiesOnlyWhatFallsInsideBothSlices) {
    ImageSlice source = numbered(4, 4);
    ImageSlice target = ImageSlice::createImage(10, 10, 0);
    // Source pixel (2, 2) lands on (0, 0), so only the lower right 2 x 2 pixels of the source are
    // visible.
    target.blit(source, -2, -2);
    EXPECT_EQ(pixelAt(target, 0, 0), (std::vector<int>{2, 2, 7, 9}));
    EXPECT_EQ(pixelAt(target, 1, 1), (std::vector<int>{3, 3, 7, 9}));
    EXPECT_EQ(pixelAt(target, 2, 0), (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(pixelAt(target, 0, 2), (std::vector<int>{0, 0, 0, 0}));

    ImageSlice corner = ImageSlice::createImage(10, 10, 0);
    // Only the first pixel of the source still fits, in the last corner of the target.
    corner.blit(source, 9, 9);
    EXPECT_EQ(pixelAt(corner, 9, 9), (std::vector<int>{0, 0, 7, 9}));
    EXPECT_EQ(pixelAt(corner, 8, 9), (std::vector<int>{0, 0, 0, 0}));
}

TEST(ImageSlice, BlitFarOutsideOrFromAnEmptySliceCopiesNothing) {
    ImageSlice source = numbered(4, 4);
    ImageSlice target = ImageSlice::createImage(2, 2, 0);
    // Positions at the ends of the int range, where negating the offset or adding the source's
    // size would overflow.
    target.blit(source, INT32_MIN, INT32_MIN);
    target.blit(source, INT32_MAX, 0);
    target.blit(source.subRect(0, 0, 0, 4), 0, 0);
    // Start and end row are equal, so here the target is the empty slice.
    target.subRect(0, 2, 1, 1).blit(source, 0, 0);
    for(int y = 0; y < 2; ++y) {
        for(int x = 0; x < 2; ++x) {
            EXPECT_EQ(pixelAt(target, x, y), (std::vector<int>{0, 0, 0, 0}));
        }
    }
}

TEST(ImageSlice, IconIsDrawnFromRowsOfLetters) {
    // Each string is one row and each letter one pixel. Colours are given as red, green, blue, so
    // the 255 of letter a appears as the third byte.
    ImageSlice icon = ImageSlice::createImageFromStrings({"ab", "ba", "aa"}, {{'a', {255, 0, 0}}, {'b', {1, 2, 3}}});
    EXPECT_EQ(icon.width(), 2);
    EXPECT_EQ(icon.height(), 3);
    EXPECT_EQ(pixelAt(icon, 0, 0), (std::vector<int>{0, 0, 255, 0}));
    EXPECT_EQ(pixelAt(icon, 1, 0), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(pixelAt(icon, 0, 1), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(pixelAt(icon, 1, 2), (std::vector<int>{0, 0, 255, 0}));
}

TEST(ImageSlice, IconWithoutRowsIsEmpty) {
    ImageSlice icon = ImageSlice::createImageFromStrings({}, {});
    EXPECT_EQ(icon.width(), 0);
    EXPECT_EQ(icon.height(), 0);
}

// Rows of unequal length and a letter without a colour both end the process. The expected messages
// are regular expressions, hence the escaped brackets and dots.
TEST(ImageSliceDeathTest, MalformedIconsAreFatal) {
    EXPECT_EXIT(ImageSlice::createImageFromStrings({"ab", "a"}, {{'a', {0, 0, 0}}, {'b', {0, 0, 0}}}),
        testing::KilledBySignal(SIGABRT), "Requirement 'rows\\[y\\]\\.size\\(\\) == \\(size_t\\)width' failed");
    EXPECT_EXIT(ImageSlice::createImageFromStrings({"ac"}, {{'a', {0, 0, 0}}}),
        testing::KilledBySignal(SIGABRT), "Requirement 'it != colors\\.end\\(\\)' failed");
}

}
