/*
 * Pins down how TextLayout measures, hit-tests, steps through and paints UTF-8 text, how
 * ScrollingTextLayout shows it through a window with a clamped offset, and how utf8Advance counts
 * characters. Positions in a text are byte indices throughout, so the shared mixed string covers
 * the cases where bytes and characters differ. Painting is checked by comparing rows or counts of
 * painted pixels between slices, which keeps exact glyph shapes out of the expectations. Broken
 * preconditions are run as death tests that match both SIGABRT and the text of the failed
 * requirement.
 */
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "text.hpp"
#include "widget_test_support.hpp"

namespace {

using TextLayoutTest = WidgetTest;

// "a", U+00E9, U+20AC, U+1F600, "b": character starts at bytes 0, 1, 3, 6, 10.
const std::string mixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
// Character lengths 1, 2, 3, 4 and 1 add up to 1, 3, 6, 10 and 11. The last entry is the caret
// position after the text, not the start of a character.
const std::vector<int> mixedBoundaries = {0, 1, 3, 6, 10, 11};

TEST_F(TextLayoutTest, EmptyTextIsOnePixelWideAndEveryPositionIsZero) {
    TextLayout layout;
    EXPECT_EQ(layout.text(), "");
    EXPECT_EQ(layout.width(), 1);
    EXPECT_EQ(layout.indexToX(0), 0);
    // With no character to hit, columns left of, inside and far right of the one-pixel layout must
    // all give index 0.
    for(int x : {-5, 0, 3, 500}) {
        EXPECT_EQ(layout.xCoordToIndex(x), 0) << x;
    }
    EXPECT_EQ(layout.visualMoveIdx(0, true), 0);
    EXPECT_EQ(layout.visualMoveIdx(0, false), 0);
}

TEST_F(TextLayoutTest, WidthGrowsWithTheTextAndCaretsRunLeftToRight) {
    TextLayout layout;
    layout.setText("Hello");
    int shortWidth = layout.width();
    layout.setText("Hello, world");
    EXPECT_GT(layout.width(), shortWidth);
    EXPECT_EQ(layout.indexToX(0), 0);
    // The text is plain ASCII, so each byte index from 0 to 12 is a caret position. The strict
    // comparison demands a positive advance for each character, including the space at index 6.
    for(int i = 1; i <= 12; ++i) {
        EXPECT_GT(layout.indexToX(i), layout.indexToX(i - 1)) << i;
    }
    EXPECT_LE(layout.indexToX(12), layout.width());
}

TEST_F(TextLayoutTest, ColumnsHitTestToTheNearerCharacterEdge) {
    TextLayout layout;
    layout.setText(mixed);
    // The caret column of a character boundary must map back to that same boundary, also next to
    // characters of two, three and four bytes.
    for(int idx : mixedBoundaries) {
        EXPECT_EQ(layout.xCoordToIndex(layout.indexToX(idx)), idx) << idx;
    }
    int leftOfE = layout.indexToX(1);
    int rightOfE = layout.indexToX(3);
    // The two-byte character occupies bytes 1 and 2. With at least four columns between its edges,
    // one column in from either side is clearly nearer to that side: for a gap of 4 the distances
    // are 1 and 3. In a gap of 2 both probes below would hit the same column.
    ASSERT_GT(rightOfE - leftOfE, 3);
    EXPECT_EQ(layout.xCoordToIndex(leftOfE + 1), 1);
    EXPECT_EQ(layout.xCoordToIndex(rightOfE - 1), 3);
    EXPECT_EQ(layout.xCoordToIndex(-5), 0);
    EXPECT_EQ(layout.xCoordToIndex(100000), (int)mixed.size());
    // These values fit a 32-bit int, but even doubling them would overflow, so the clamping must
    // hold before any scaling can wrap.
    EXPECT_EQ(layout.xCoordToIndex(-2000000000), 0);
    EXPECT_EQ(layout.xCoordToIndex(2000000000), (int)mixed.size());
}

TEST_F(TextLayoutTest, CaretStepsOverWholeMultiByteCharacters) {
    TextLayout layout;
    layout.setText(mixed);
    // Each result is fed back as the next start, so the list holds every stop of the caret. A stop
    // inside a character would show up as an extra entry.
    std::vector<int> rightward = {0};
    while(rightward.back() < (int)mixed.size()) {
        rightward.push_back(layout.visualMoveIdx(rightward.back(), true));
    }
    EXPECT_EQ(rightward, mixedBoundaries);
    std::vector<int> leftward = {(int)mixed.size()};
    while(leftward.back() > 0) {
        leftward.push_back(layout.visualMoveIdx(leftward.back(), false));
    }
    EXPECT_EQ(leftward, std::vector<int>(mixedBoundaries.rbegin(), mixedBoundaries.rend()));
    // At either end a further step outwards returns the same index.
    EXPECT_EQ(layout.visualMoveIdx((int)mixed.size(), true), (int)mixed.size());
    EXPECT_EQ(layout.visualMoveIdx(0, false), 0);
}

TEST_F(TextLayoutTest, TextStartingWithTwoByteCharacterStepsToByteTwo) {
    TextLayout layout;
    // The character boundaries here are 0, 2, 3 and 5, so the very first step already has to skip
    // a continuation byte.
    layout.setText("\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(layout.visualMoveIdx(0, true), 2);
    EXPECT_EQ(layout.visualMoveIdx(2, false), 0);
}

// Every pixel of the image is either the background or exactly the text colour.
int countPainted(const ImageSlice& image, std::tuple<int, int, int> background, std::tuple<int, int, int> colour) {
    int painted = 0;
    for(int y = 0; y < image.height(); ++y) {
        for(int x = 0; x < image.width(); ++x) {
            std::tuple<int, int, int> pixel = pixelRGB(image, x, y);
            // A blended edge pixel would match neither colour. The check is not fatal, so counting
            // goes on after a mismatch.
            EXPECT_TRUE(pixel == background || pixel == colour) << x << "," << y;
            // The comparison adds 0 or 1. Callers must pass two different colours, otherwise
            // background pixels would count as painted.
            painted += pixel == colour;
        }
    }
    return painted;
}

// The rows of the image that hold a painted pixel, as text.
std::vector<std::string> picture(const ImageSlice& image, std::tuple<int, int, int> colour) {
    std::vector<std::string> rows;
    for(int y = 0; y < image.height(); ++y) {
        std::string row;
        for(int x = 0; x < image.width(); ++x) {
            row += pixelRGB(image, x, y) == colour ? '#' : '.';
        }
        // Blank rows are added too, so entry y is row y of the image and callers can compare
        // pictures at a row offset.
        rows.push_back(row);
    }
    return rows;
}

TEST_F(TextLayoutTest, RenderPaintsTheColourWithoutBlendingAndKeepsByteThree) {
    TextLayout layout;
    layout.setText("Wandelcroft");
    ImageSlice image = ImageSlice::createImage(120, 30, 50);
    layout.render(image, 2, 0, 200, 100, 0);
    EXPECT_GT(countPainted(image, grey(50), {200, 100, 0}), 20);
    // The image was filled with 50 in all four bytes of a pixel. Rendering may change the first
    // three, while byte 3 must still be 50 even where glyphs were painted.
    for(int i = 0; i < 120 * 30; ++i) {
        EXPECT_EQ(image.data()[4 * i + 3], 50);
    }
}

TEST_F(TextLayoutTest, RenderAlignsTheBottomRowAndCutsAtTheSliceEdges) {
    TextLayout layout;
    layout.setText("Hg");
    // Both slices get the same text at the same position and differ only in height. Alignment to
    // the bottom row means that the 20 additional rows of the higher one lie above the text.
    ImageSlice low = ImageSlice::createImage(40, 30, 255);
    ImageSlice high = ImageSlice::createImage(40, 50, 255);
    layout.render(low, 5, 0, 0);
    layout.render(high, 5, 0, 0);
    std::vector<std::string> lowRows = picture(low, grey(0));
    std::vector<std::string> highRows = picture(high, grey(0));
    EXPECT_EQ(lowRows, std::vector<std::string>(highRows.begin() + 20, highRows.end()));
    EXPECT_EQ(std::vector<std::string>(highRows.begin(), highRows.begin() + 20), std::vector<std::string>(20, std::string(40, '.')));

    ImageSlice shifted = ImageSlice::createImage(40, 30, 255);
    // Going from x = 5 to x = -3 moves the text 8 columns left and past the slice edge. Column c
    // must now equal column c + 8 of the first picture, which leaves 40 - 8 = 32 columns to
    // compare.
    layout.render(shifted, -3, 0, 0);
    std::vector<std::string> shiftedRows = picture(shifted, grey(0));
    for(int y = 0; y < 30; ++y) {
        EXPECT_EQ(shiftedRows[y].substr(0, 32), lowRows[y].substr(8, 32)) << y;
    }

    ImageSlice raised = ImageSlice::createImage(40, 30, 255);
    // A negative y raises the text, so row 0 here matches row 4 of the unshifted picture. The last
    // 4 rows have no counterpart there and are left out.
    layout.render(raised, 5, -4, 0);
    std::vector<std::string> raisedRows = picture(raised, grey(0));
    EXPECT_EQ(std::vector<std::string>(raisedRows.begin(), raisedRows.end() - 4), std::vector<std::string>(lowRows.begin() + 4, lowRows.end()));
}

TEST_F(TextLayoutTest, EmptyDestinationsAndEmptyTextsPaintNothing) {
    TextLayout layout;
    ImageSlice image = ImageSlice::createImage(20, 20, 255);
    layout.render(image, 0, 0, 0);
    EXPECT_EQ(countPainted(image, grey(255), grey(0)), 0);
    layout.setText("W");
    // Three ways to miss the destination: a slice of zero width, a start to the right of the 20
    // columns, and a shift of 40 rows down in an image 20 rows high.
    layout.render(image.subRect(5, 5, 0, 20), 0, 0, 0);
    layout.render(image, 25, 0, 0);
    layout.render(image, 0, 40, 0);
    EXPECT_EQ(countPainted(image, grey(255), grey(0)), 0);
}

TEST_F(TextLayoutTest, RasterIsReusedUntilTheTextChanges) {
    TextLayout layout;
    layout.setText("ab");
    ImageSlice first = ImageSlice::createImage(60, 20, 255);
    ImageSlice second = ImageSlice::createImage(60, 20, 255);
    layout.render(first, 0, 0, 0);
    // The second rendering must look the same as the first, although it goes to another slice and
    // the text was not set again.
    layout.render(second, 0, 0, 0);
    EXPECT_EQ(picture(first, grey(0)), picture(second, grey(0)));
    layout.setText("abWW");
    ImageSlice third = ImageSlice::createImage(60, 20, 255);
    layout.render(third, 0, 0, 0);
    // The longer text can only paint more pixels if setText has made the raster of "ab" invalid.
    EXPECT_GT(countPainted(third, grey(255), grey(0)), countPainted(first, grey(255), grey(0)));
}

TEST(TextRaster, WidestRasterStaysBelowTheImageSizeLimit) {
    for(int height : {1, 14, 17, 1000}) {
        EXPECT_LT(maxRasterWidth(height), ImageSlice::Limit / height) << height;
        // Together the two checks fix the value at exactly one column below the rounded-down
        // quotient. For height 1 that is Limit - 1.
        EXPECT_EQ(maxRasterWidth(height) + 1, ImageSlice::Limit / height) << height;
    }
}

TEST(Utf8Advance, StepsOverWholeCharacters) {
    EXPECT_EQ(utf8Advance(mixed, 0, 0), 0);
    // Three characters from the start take 1 + 2 + 3 = 6 bytes. The end of the text, byte 11, is a
    // valid start as long as the count is 0.
    EXPECT_EQ(utf8Advance(mixed, 0, 3), 6);
    EXPECT_EQ(utf8Advance(mixed, 6, 1), 10);
    EXPECT_EQ(utf8Advance(mixed, 0, 5), 11);
    EXPECT_EQ(utf8Advance(mixed, 11, 0), 11);
}

TEST(Utf8AdvanceDeathTest, IndexInsideOrPastTheTextIsFatal) {
    // Byte 2 is 0xA9, and 0xA9 & 0xC0 gives 0x80, the mark of a continuation byte. The start is
    // checked even when no step is asked for.
    EXPECT_EXIT(utf8Advance(mixed, 2, 0), testing::KilledBySignal(SIGABRT), "Requirement '\\(\\(int\\)str\\[idx\\] & 0xC0\\) != 0x80' failed");
    EXPECT_EXIT(utf8Advance(mixed, 11, 1), testing::KilledBySignal(SIGABRT), "Requirement 'idx < \\(int\\)str.size\\(\\)' failed");
    EXPECT_EXIT(utf8Advance(mixed, 12, 0), testing::KilledBySignal(SIGABRT), "Requirement 'idx >= 0 && idx <= \\(int\\)str.size\\(\\)' failed");
    // The lead byte 0xC3 announces two bytes, but the string ends after one.
    EXPECT_EXIT(utf8Advance("\xC3", 0, 1), testing::KilledBySignal(SIGABRT), "Requirement 'idx \\+ bytes <= \\(int\\)str.size\\(\\)' failed");
}

using TextLayoutDeathTest = TextLayoutTest;

TEST_F(TextLayoutDeathTest, InvalidUTF8AndIndicesOutsideTheTextAreFatal) {
    TextLayout layout;
    // In turn: a byte that never occurs in UTF-8, a sequence cut short, an embedded NUL, and an
    // encoded surrogate. The NUL case passes its length of 3, because the string would otherwise
    // end after "a".
    for(const std::string& bad : {std::string("a\xFF"), std::string("\xC3"), std::string("a\0b", 3), std::string("\xED\xA0\x80")}) {
        EXPECT_EXIT(layout.setText(bad), testing::KilledBySignal(SIGABRT), "Requirement 'g_utf8_validate\\(newText.data\\(\\), \\(gssize\\)newText.size\\(\\), nullptr\\)' failed");
    }
    layout.setText("ab");
    // Index 2, the caret after "ab", is still valid; 3 is the first index outside.
    EXPECT_EXIT(layout.indexToX(3), testing::KilledBySignal(SIGABRT), "Requirement 'idx >= 0 && idx <= \\(int\\)text.size\\(\\)' failed");
    EXPECT_EXIT(layout.visualMoveIdx(-1, true), testing::KilledBySignal(SIGABRT), "Requirement 'idx >= 0 && idx <= \\(int\\)text.size\\(\\)' failed");
}

TEST(TextLayoutWithoutGlobalsDeathTest, NeedsTheGlobalObject) {
    EXPECT_EXIT(TextLayout(), testing::KilledBySignal(SIGABRT), "Requirement 'globals' failed");
}

using ScrollingTextLayoutTest = WidgetTest;

// Measures with a separate, unscrolled layout, so expected offsets do not come from the object
// under test.
int widthOf(const std::string& text) {
    TextLayout layout;
    layout.setText(text);
    return layout.width();
}

TEST_F(ScrollingTextLayoutTest, OffsetIsClampedToTheTextWidth) {
    ScrollingTextLayout scrolling;
    scrolling.setWidth(100);
    scrolling.setText("ab");
    ASSERT_LT(widthOf("ab"), 100);
    scrolling.setOffset(30);
    EXPECT_EQ(scrolling.offset(), 0) << "a text narrower than the window never scrolls";
    std::string wide(40, 'W');
    int textWidth = widthOf(wide);
    ASSERT_GT(textWidth, 200);
    scrolling.setText(wide);
    scrolling.setOffset(-3);
    EXPECT_EQ(scrolling.offset(), 0);
    scrolling.setOffset(1000000);
    // The largest offset is one more than the hidden width, which leaves a free column for the
    // caret behind the last character.
    EXPECT_EQ(scrolling.offset(), textWidth - 100 + 1);
    scrolling.setWidth(150);
    // Widening the window lowers the largest offset by 50, and setWidth must apply the new limit
    // without another setOffset.
    EXPECT_EQ(scrolling.offset(), textWidth - 150 + 1);
    EXPECT_EQ(scrolling.indexToX(40), 149) << "the caret after the last character sits in the last column";
}

TEST_F(ScrollingTextLayoutTest, MakeIndexVisibleScrollsJustEnough) {
    ScrollingTextLayout scrolling;
    std::string wide(40, 'W');
    TextLayout plain;
    plain.setText(wide);
    scrolling.setWidth(100);
    scrolling.setText(wide);
    scrolling.makeIndexVisible(20);
    // Index 20 lies to the right of the window, so the text moves only until the caret stands in
    // the last column, 99.
    EXPECT_EQ(scrolling.offset(), plain.indexToX(20) - 100 + 1);
    EXPECT_EQ(scrolling.indexToX(20), 99);
    scrolling.makeIndexVisible(3);
    // Index 3 now lies to the left, so it lands in column 0 instead. A hit test at column 0 has to
    // add the offset back to find it.
    EXPECT_EQ(scrolling.offset(), plain.indexToX(3));
    EXPECT_EQ(scrolling.indexToX(3), 0);
    EXPECT_EQ(scrolling.xCoordToIndex(0), 3);
}

TEST_F(ScrollingTextLayoutTest, RendersOnlyInsideItsWindow) {
    ScrollingTextLayout scrolling;
    scrolling.setText(std::string(40, 'W'));
    scrolling.setWidth(50);
    ImageSlice image = ImageSlice::createImage(80, 20, 255);
    scrolling.render(image, 0);
    std::vector<std::string> rows = picture(image, grey(0));
    for(const std::string& row : rows) {
        // The text is far wider than the 80-pixel image, so without the window limit columns 50 to
        // 79 would be painted.
        EXPECT_EQ(row.substr(50), std::string(30, '.'));
    }
    // Rules out that the loop above passed merely because nothing was drawn.
    EXPECT_GT(countPainted(image, grey(255), grey(0)), 0);
}

TEST_F(ScrollingTextLayoutTest, NegativeWidthIsFatal) {
    ScrollingTextLayout scrolling;
    EXPECT_EXIT(scrolling.setWidth(-1), testing::KilledBySignal(SIGABRT), "Requirement 'width >= 0' failed");
}

}
