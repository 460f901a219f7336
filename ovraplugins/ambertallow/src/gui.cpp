/*
 * Washes out a window image and paints a notice with a Cancel button over it while the window is
 * in file upload mode. The notice is built once as rows of characters, each standing for a kind of
 * pixel, and the pressed state only changes the grey that a character maps to. Drawing and hit
 * testing share the button constants and the same horizontal offset, so the clickable area follows
 * the painted button.
 */
#include "gui.hpp"

#include "common.hpp"

#include <algorithm>
#include <array>

namespace ambertallow {

namespace {

constexpr size_t ImageWidth = 249;
constexpr size_t ImageHeight = 119;

// All four edges are inclusive and relative to the notice, which makes the button 77 pixels wide
// and 23 high.
constexpr size_t ButtonLeft = 86;
constexpr size_t ButtonRight = 162;
constexpr size_t ButtonTop = 78;
constexpr size_t ButtonBottom = 100;

// Rows of a glyph: 0 the top of the ascenders, 1 to 8 the capitals with the
// baseline at 8, 3 to 8 the small letters, 9 and 10 the descenders.
constexpr size_t GlyphRows = 11;
constexpr size_t LetterSpacing = 2;
constexpr size_t WordSpacing = 6;

struct Glyph {
    char ch;
    std::array<const char*, GlyphRows> rows;
};

// The rows of a glyph must all be equally long, because the width is taken from the first row and
// used to index the others. A character used in a text needs an entry here, except the space,
// which is handled apart.
const Glyph font[] = {
    {'T', {".....", "#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", "..#..", ".....", "....."}},
    {'U', {"....", "#..#", "#..#", "#..#", "#..#", "#..#", "#..#", "#..#", ".##.", "....", "...."}},
    {'C', {"......", ".####.", "#....#", "#.....", "#.....", "#.....", "#.....", "#....#", ".####.", "......", "......"}},
    {'a', {".....", ".....", ".....", ".###.", "....#", ".####", "#...#", "#..##", ".##.#", ".....", "....."}},
    {'c', {"....", "....", "....", ".###", "#...", "#...", "#...", "#...", ".###", "....", "...."}},
    {'d', {"....#", "....#", "....#", ".##.#", "#..##", "#...#", "#...#", "#..##", ".##.#", ".....", "....."}},
    {'e', {".....", ".....", ".....", ".###.", "#...#", "#####", "#....", "#...#", ".###.", ".....", "....."}},
    {'f', {".##", "#..", "#..", "###", "#..", "#..", "#..", "#..", "#..", "...", "..."}},
    {'h', {"#....", "#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'i', {".", "#", ".", "#", "#", "#", "#", "#", "#", ".", "."}},
    {'l', {"#", "#", "#", "#", "#", "#", "#", "#", "#", ".", "."}},
    {'m', {"........", "........", "........", "#.##.##.", "##..#..#", "#...#..#", "#...#..#", "#...#..#", "#...#..#", "........", "........"}},
    {'n', {".....", ".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#", "#...#", ".....", "....."}},
    {'o', {".....", ".....", ".....", ".###.", "#...#", "#...#", "#...#", "#...#", ".###.", ".....", "....."}},
    {'p', {".....", ".....", ".....", "#.##.", "##..#", "#...#", "#...#", "##..#", "#.##.", "#....", "#...."}},
    {'s', {"....", "....", "....", ".###", "#...", "#...", ".##.", "...#", "###.", "....", "...."}},
    {'t', {"...", ".#.", ".#.", "###", ".#.", ".#.", ".#.", ".#.", "..#", "...", "..."}},
    {'u', {".....", ".....", ".....", "#...#", "#...#", "#...#", "#...#", "#..##", ".##.#", ".....", "....."}},
    {'w', {"........", "........", "........", "#......#", "#......#", "#..##..#", "#..##..#", "#.#..#.#", ".#....#.", "........", "........"}},
    {'.', {".", ".", ".", ".", ".", ".", ".", ".", "#", ".", "."}},
};

const Glyph& findGlyph(char ch) {
    for(const Glyph& glyph : font) {
        if(glyph.ch == ch) {
            return glyph;
        }
    }
    PANIC("No glyph for character '", std::string(1, ch), "'");
}

size_t glyphWidth(const Glyph& glyph) {
    return std::char_traits<char>::length(glyph.rows[0]);
}

// Calls put(column, row) for every set pixel of text whose first glyph row is
// at (left, top).
template <typename Put>
void forEachTextPixel(const std::string& text, size_t left, size_t top, Put put) {
    size_t x = left;
    for(char ch : text) {
        if(ch == ' ') {
            // The preceding glyph has already added its letter spacing of 2, so adding 4 gives a
            // gap of 6 between words.
            x += WordSpacing - LetterSpacing;
            continue;
        }
        const Glyph& glyph = findGlyph(ch);
        size_t width = glyphWidth(glyph);
        for(size_t r = 0; r < GlyphRows; ++r) {
            for(size_t c = 0; c < width; ++c) {
                if(glyph.rows[r][c] == '#') {
                    put(x + c, top + r);
                }
            }
        }
        x += width + LetterSpacing;
    }
}

std::string backgroundRow() {
    std::string row(ImageWidth, '.');
    row[1] = 'W';
    row[ImageWidth - 2] = 'G';
    row[ImageWidth - 1] = '#';
    return row;
}

void drawButton(std::vector<std::string>& image) {
    for(size_t y = ButtonTop; y <= ButtonBottom; ++y) {
        std::string& row = image[y];
        for(size_t x = ButtonLeft; x <= ButtonRight; ++x) {
            bool outerTopLeft = y == ButtonTop || x == ButtonLeft;
            bool outerBottomRight = y == ButtonBottom || x == ButtonRight;
            bool innerTopLeft = y == ButtonTop + 1 || x == ButtonLeft + 1;
            bool innerBottomRight = y == ButtonBottom - 1 || x == ButtonRight - 1;
            // The bottom and right edges are tested first, so they own the top right and bottom
            // left corners. The inner ring below follows the same order, and pixels inside both
            // rings keep the background.
            if(outerBottomRight) {
                row[x] = 'B';
            } else if(outerTopLeft) {
                row[x] = 'A';
            } else if(innerBottomRight) {
                row[x] = 'D';
            } else if(innerTopLeft) {
                row[x] = 'C';
            }
        }
    }
}

// The label, with a copy one pixel right and down that shows when pressed.
void drawButtonLabel(std::vector<std::string>& image) {
    const size_t left = 106;
    const size_t top = 84;
    forEachTextPixel("Cancel", left, top, [&](size_t x, size_t y) { image[y][x] = 'x'; });
    // This pass must come second: it tells pixels shared by both copies ('*', dark in both states)
    // from those of the shifted copy alone ('+', dark only when pressed).
    forEachTextPixel("Cancel", left + 1, top + 1, [&](size_t x, size_t y) {
        char& pixel = image[y][x];
        pixel = pixel == 'x' ? '*' : '+';
    });
}

uint8_t greyLevel(char ch, bool cancelPressed) {
    switch(ch) {
        case '.': return 192;
        case 'W': return 255;
        case 'G': return 128;
        // Pressing swaps light and dark edges, so the button looks sunken: the outer top left goes
        // from 255 to 128, the outer bottom right from 0 to 255.
        case 'A': return cancelPressed ? 128 : 255;
        case 'B': return cancelPressed ? 255 : 0;
        case 'C': return cancelPressed ? 0 : 192;
        case 'D': return cancelPressed ? 192 : 128;
        case 'x': return cancelPressed ? 192 : 0;
        case '+': return cancelPressed ? 0 : 192;
        // Covers '#' and '*', which are black whether or not the button is pressed.
        default: return 0;
    }
}

size_t noticeLeft(size_t width) {
    // Taking the minimum first keeps the unsigned subtraction from wrapping: a width of 800 gives
    // 275, and any width up to 249 gives 0.
    return (width - std::min(width, ImageWidth)) / 2;
}

}

std::vector<std::string> createUploadModeImage() {
    // Two rows short of the full height, since the bottom border rows are appended last.
    std::vector<std::string> image(ImageHeight - 2, backgroundRow());
    auto putText = [&](size_t x, size_t y) { image[y][x] = '#'; };
    forEachTextPixel("The window is in file upload mode.", 27, 26, putText);
    forEachTextPixel("Use the popup to upload a file.", 38, 43, putText);
    drawButton(image);
    drawButtonLabel(image);

    std::string bottomEdge(ImageWidth, 'G');
    // The end pixels continue the left and right columns of the rows above, so the border lines
    // meet at the corners.
    bottomEdge.front() = '.';
    bottomEdge.back() = '#';
    image.push_back(bottomEdge);
    image.push_back(std::string(ImageWidth, '#'));
    return image;
}

// Built during static initialisation and only read afterwards, so drawing needs no set-up call but
// must not happen before this file's statics are initialised.
const std::vector<std::string> uploadModeImage = createUploadModeImage();

void drawUploadModeOverlay(std::vector<uint8_t>& data, size_t width, size_t height, bool cancelPressed) {
    REQUIRE(data.size() >= 4 * width * height);
    for(uint8_t& v : data) {
        // Halves the value and adds 128, so 0 becomes 128, 100 becomes 178 and 255 stays 255.
        // Every byte is changed, the fourth of each pixel included. Drawing twice on the same data
        // lightens it further, from 128 to 192, so each call needs a fresh image.
        v = (uint8_t)((v >> 1) | 0x80);
    }
    size_t left = noticeLeft(width);
    // The notice starts at the top row and is cut off at the bottom or right when the window is
    // smaller: at a width of 100, only its first 100 columns are drawn.
    size_t rows = std::min(height, uploadModeImage.size());
    size_t columns = std::min(width - left, ImageWidth);
    for(size_t r = 0; r < rows; ++r) {
        uint8_t* pixel = &data[4 * (r * width + left)];
        for(size_t c = 0; c < columns; ++c, pixel += 4) {
            // Only three of the four bytes are overwritten; the last keeps its value from the
            // lightening pass.
            uint8_t level = greyLevel(uploadModeImage[r][c], cancelPressed);
            pixel[0] = level;
            pixel[1] = level;
            pixel[2] = level;
        }
    }
}

bool uploadModeCancelButtonHit(int x, int y, size_t width, size_t /*height*/) {
    size_t left = noticeLeft(width);
    // Negative coordinates become huge and miss.
    size_t ux = (size_t)x;
    size_t uy = (size_t)y;
    // At a width of 800 the offset is 275, so x from 361 to 437 and y from 78 to 100 hit. The
    // vertical range is fixed because the notice sits at the top.
    return ux >= left + ButtonLeft && ux < left + ButtonRight + 1 && uy >= ButtonTop && uy <= ButtonBottom;
}

}
