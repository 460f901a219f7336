/*
 * Checks the upload notice, a picture stored as rows of characters, and the functions that draw it
 * and hit test its button. The first tests pin the character map itself: edges, text, button and
 * label. The later ones draw it over plain grey images and read single bytes back, relying on the
 * positions pinned before. The notice is centred horizontally and starts at row 0, and its button
 * covers columns 86 to 162 and rows 78 to 100.
 */
#include "gui.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <utility>

namespace ambertallow {
namespace {

constexpr size_t NoticeWidth = 249;

// Bounds are inclusive. The starting values are inverted so that the first pixel found sets all
// four, and an untouched Box{} means that nothing matched.
struct Box {
    size_t left = SIZE_MAX;
    size_t top = SIZE_MAX;
    size_t right = 0;
    size_t bottom = 0;

    bool operator==(const Box&) const = default;
};

// GoogleTest finds this through the namespace of Box and uses it to print a failed comparison.
std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << "columns " << box.left << "-" << box.right << ", rows " << box.top << "-" << box.bottom;
}

// The bounding box of the pixels in rows [top, bottom] and columns 2 to 246
// (inside the panel's edges) whose character is one of chars.
Box boundingBox(size_t top, size_t bottom, const std::string& chars) {
    Box box;
    for(size_t r = top; r <= bottom; ++r) {
        for(size_t c = 2; c < NoticeWidth - 2; ++c) {
            if(chars.find(uploadModeImage[r][c]) != std::string::npos) {
                box.left = std::min(box.left, c);
                box.right = std::max(box.right, c);
                box.top = std::min(box.top, r);
                box.bottom = std::max(box.bottom, r);
            }
        }
    }
    return box;
}

std::string backgroundRow() {
    // 1 + 1 + 245 + 2 = 249 characters, a row with nothing but the panel's side edges.
    return "." + std::string(1, 'W') + std::string(245, '.') + "G#";
}

TEST(UploadModeImage, IsAPanelOf119RowsOf249Characters) {
    // The assertions end the test on a wrong size, before the fixed indexes below could run out of
    // range.
    ASSERT_EQ(uploadModeImage.size(), 119u);
    for(const std::string& row : uploadModeImage) {
        ASSERT_EQ(row.size(), NoticeWidth);
    }
    // These rows border the contents: 25 and 37 enclose the first text line, 42 and 54 the second,
    // 77 and 101 the button.
    for(size_t r : {0, 25, 37, 42, 54, 77, 101, 116}) {
        EXPECT_EQ(uploadModeImage[r], backgroundRow()) << "row " << r;
    }
    EXPECT_EQ(uploadModeImage[117], "." + std::string(247, 'G') + "#");
    EXPECT_EQ(uploadModeImage[118], std::string(249, '#'));
    for(size_t r = 0; r < 117; ++r) {
        const std::string& row = uploadModeImage[r];
        EXPECT_EQ(row.substr(0, 2), ".W") << "row " << r;
        EXPECT_EQ(row.substr(247), "G#") << "row " << r;
    }
}

TEST(UploadModeImage, TextLinesFillTheirBoxes) {
    // Searching all rows down to 77 also proves that no text lies outside the two lines, whose
    // boxes follow.
    EXPECT_EQ(boundingBox(0, 77, "#"), (Box{27, 26, 222, 53}));
    EXPECT_EQ(boundingBox(26, 36, "#"), (Box{27, 26, 222, 36}));
    EXPECT_EQ(boundingBox(43, 53, "#"), (Box{38, 43, 210, 53}));
    EXPECT_EQ(boundingBox(101, 116, "#xABCD+*"), Box{});
}

TEST(UploadModeImage, CancelButtonHasItsEdges) {
    const auto& image = uploadModeImage;
    // The 77 characters from column 86 reach column 162. The edge is two pixels thick, with A and
    // C at the top and left, D and B at the bottom and right.
    EXPECT_EQ(image[78].substr(86, 77), std::string(76, 'A') + "B");
    EXPECT_EQ(image[79].substr(86, 77), "A" + std::string(74, 'C') + "DB");
    for(size_t r = 80; r <= 98; ++r) {
        EXPECT_EQ(image[r].substr(86, 2), "AC") << "row " << r;
        EXPECT_EQ(image[r].substr(161, 2), "DB") << "row " << r;
    }
    EXPECT_EQ(image[99].substr(86, 77), "A" + std::string(75, 'D') + "B");
    EXPECT_EQ(image[100].substr(86, 77), std::string(77, 'B'));
    EXPECT_EQ(image[80].substr(88, 73), std::string(73, '.'));
    EXPECT_EQ(image[78][85], '.');
    EXPECT_EQ(image[78][163], '.');
}

// An 'x' belongs to the label alone, '+' to the shadow alone and '*' to both. Moving each label
// pixel by one column and one row must give exactly the shadow's pixels.
TEST(UploadModeImage, LabelHasAShadowOnePixelRightAndDown) {
    EXPECT_EQ(boundingBox(78, 100, "x*"), (Box{106, 84, 141, 92}));
    EXPECT_EQ(boundingBox(78, 100, "+*"), (Box{107, 85, 142, 93}));
    std::set<std::pair<size_t, size_t>> label;
    std::set<std::pair<size_t, size_t>> shadow;
    for(size_t r = 78; r <= 100; ++r) {
        for(size_t c = 86; c <= 162; ++c) {
            char ch = uploadModeImage[r][c];
            if(ch == 'x' || ch == '*') {
                label.insert({c + 1, r + 1});
            }
            if(ch == '+' || ch == '*') {
                shadow.insert({c, r});
            }
        }
    }
    // Two empty sets would compare equal, so the label must be shown to exist.
    EXPECT_FALSE(label.empty());
    EXPECT_EQ(label, shadow);
}

// An image of one grey level, 4 bytes a pixel.
std::vector<uint8_t> greyImage(size_t width, size_t height, uint8_t level) {
    return std::vector<uint8_t>(4 * width * height, level);
}

uint8_t blueAt(const std::vector<uint8_t>& data, size_t width, size_t x, size_t y) {
    // Pixels are stored row by row, so x = 2, y = 1 in an image 100 wide starts at byte 4 * 102 =
    // 408.
    return data[4 * (y * width + x)];
}

TEST(UploadModeOverlay, DrawsTheNoticeCentredWithTheTableLevels) {
    struct Case {
        size_t column;  // of the notice
        size_t row;
        uint8_t normal;
        uint8_t pressed;
    };
    // Pressing changes the button's edge letters A to D, for instance A from 255 to 128 and B from
    // 0 to 255, while the panel's own edges and the button face keep their levels.
    const Case cases[] = {
        {0, 0, 192, 192},     // '.'
        {1, 0, 255, 255},     // 'W'
        {247, 0, 128, 128},   // 'G'
        {248, 0, 0, 0},       // '#'
        {86, 78, 255, 128},   // 'A'
        {162, 78, 0, 255},    // 'B'
        {87, 79, 192, 0},     // 'C'
        {161, 80, 128, 192},  // 'D'
        {100, 90, 192, 192},  // button face
    };
    const size_t width = 800;
    const size_t height = 200;
    // (800 - 249) / 2, rounded down.
    const size_t left = 275;
    for(bool pressed : {false, true}) {
        std::vector<uint8_t> data = greyImage(width, height, 10);
        drawUploadModeOverlay(data, width, height, pressed);
        for(const Case& c : cases) {
            uint8_t expected = pressed ? c.pressed : c.normal;
            size_t x = left + c.column;
            EXPECT_EQ(blueAt(data, width, x, c.row), expected) << "column " << c.column << " row " << c.row;
            EXPECT_EQ(data[4 * (c.row * width + x) + 1], expected);
            EXPECT_EQ(data[4 * (c.row * width + x) + 2], expected);
            // Dimming halves a byte and sets its top bit: 10 becomes 5 + 128 = 133. The notice's
            // levels go into the first three bytes of a pixel only.
            EXPECT_EQ(data[4 * (c.row * width + x) + 3], (10 >> 1) | 0x80) << "the fourth byte is only dimmed";
        }
        // Just outside the notice, and below it, the image is only dimmed.
        EXPECT_EQ(blueAt(data, width, left - 1, 0), (10 >> 1) | 0x80);
        EXPECT_EQ(blueAt(data, width, left + NoticeWidth, 0), (10 >> 1) | 0x80);
        EXPECT_EQ(blueAt(data, width, left, 119), (10 >> 1) | 0x80);
    }
}

TEST(UploadModeOverlay, PressedLabelMovesOnePixelRightAndDown) {
    // With the image as wide as the notice, the notice starts at column 0 and both share the same
    // coordinates.
    const size_t width = NoticeWidth;
    const size_t height = 119;
    std::vector<uint8_t> up = greyImage(width, height, 0);
    std::vector<uint8_t> down = greyImage(width, height, 0);
    drawUploadModeOverlay(up, width, height, false);
    drawUploadModeOverlay(down, width, height, true);
    // These ranges are the button face inside its edges. Unpressed, the label's pixels are black;
    // pressed, the shadow's are, and the pixels of the other mask alone take the face level 192.
    for(size_t r = 80; r <= 98; ++r) {
        for(size_t c = 88; c <= 160; ++c) {
            char ch = uploadModeImage[r][c];
            bool label = ch == 'x' || ch == '*';
            bool shadow = ch == '+' || ch == '*';
            EXPECT_EQ(blueAt(up, width, c, r), label ? 0 : 192) << c << "," << r;
            EXPECT_EQ(blueAt(down, width, c, r), shadow ? 0 : 192) << c << "," << r;
        }
    }
}

TEST(UploadModeOverlay, DimsEveryByteIntoTheUpperHalf) {
    const size_t width = 300;
    const size_t height = 150;
    // 100 becomes 50 + 128 = 178, while 0 gives 128 and 255 gives 127 + 128 = 255.
    for(auto [level, dimmed] : {std::pair<uint8_t, uint8_t>{0, 128}, {255, 255}, {100, 178}}) {
        std::vector<uint8_t> data = greyImage(width, height, level);
        drawUploadModeOverlay(data, width, height, false);
        EXPECT_EQ(blueAt(data, width, 299, 149), dimmed);
        EXPECT_EQ(blueAt(data, width, 0, 0), dimmed) << "left of the notice";
        // The notice starts at column (300 - 249) / 2 = 25, so this is the fourth byte of a pixel
        // in its white edge column, where the colour bytes are not merely dimmed.
        EXPECT_EQ(data[4 * (1 + 25) + 3], dimmed);
    }
}

TEST(UploadModeOverlay, IsClippedToSmallImages) {
    {
        // 100 wide: only the notice's columns 0 to 99, from column 0.
        std::vector<uint8_t> data = greyImage(100, 150, 0);
        drawUploadModeOverlay(data, 100, 150, false);
        EXPECT_EQ(blueAt(data, 100, 1, 0), 255);
        // Column 99 of row 78 lies on the button's top edge, so the button is drawn as far as the
        // image reaches.
        EXPECT_EQ(blueAt(data, 100, 99, 78), 255);
        EXPECT_EQ(blueAt(data, 100, 0, 118), 0);
        EXPECT_EQ(blueAt(data, 100, 99, 118), 0);
    }
    {
        // 50 high: only rows 0 to 49.
        std::vector<uint8_t> data = greyImage(NoticeWidth, 50, 0);
        drawUploadModeOverlay(data, NoticeWidth, 50, false);
        EXPECT_EQ(blueAt(data, NoticeWidth, 1, 49), 255);
        EXPECT_EQ(blueAt(data, NoticeWidth, 248, 49), 0);
    }
}

TEST(UploadModeCancelButton, HitTestCoversTheButtonBox) {
    struct Case {
        int x;
        int y;
        size_t width;
        size_t height;
        bool hit;
    };
    // At width 800 the button spans columns 275 + 86 = 361 to 275 + 162 = 437. An image narrower
    // than the notice uses an offset of 0. The box is not clipped to the image: x = 162 hits at
    // width 100, and y = 80 at height 50. The INT_MIN case covers coordinates from which an int
    // offset could not be subtracted without overflow.
    const Case cases[] = {
        {361, 78, 800, 600, true},
        {437, 100, 800, 600, true},
        {400, 90, 800, 600, true},
        {360, 78, 800, 600, false},
        {438, 78, 800, 600, false},
        {361, 77, 800, 600, false},
        {361, 101, 800, 600, false},
        {86, 78, 249, 600, true},
        {162, 100, 249, 600, true},
        {86, 78, 100, 600, true},
        {162, 100, 100, 600, true},
        {163, 100, 100, 600, false},
        {86, 80, 100, 50, true},
        {-1, 80, 100, 600, false},
        {100, -1, 100, 600, false},
        {INT_MIN, INT_MIN, 800, 600, false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(uploadModeCancelButtonHit(c.x, c.y, c.width, c.height), c.hit)
            << c.x << "," << c.y << " on " << c.width << "x" << c.height;
    }
}

}
}
