#pragma once

// One line of UTF-8 text in the interface font: measured, hit-tested by byte
// index and pixel column, and painted in one colour without blending. Every
// index is a byte index at a character boundary. UI thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "image_slice.hpp"

class TextRenderContext;

// An 8-bit grey raster that FreeType can draw into; moving it keeps the pixels.
struct TextBitmap {
    // Sizes must be at least 1 with width < ImageSlice::Limit / height.
    TextBitmap(int width, int height);
    TextBitmap(TextBitmap&&) = default;
    TextBitmap& operator=(TextBitmap&&) = default;

    int width;
    int height;
    std::vector<uint8_t> pixels;
    FT_Bitmap ftBitmap;
};

// The widest raster of a text line of the given height that stays below the
// image size limit.
int maxRasterWidth(int height);

class TextLayout {
public:
    struct Impl;

    // Needs the global object.
    TextLayout();
    ~TextLayout();
    TextLayout(const TextLayout&) = delete;
    TextLayout& operator=(const TextLayout&) = delete;

    // The text must be valid UTF-8 without NUL bytes.
    void setText(const std::string& newText);
    const std::string& text() const;

    // The logical width in pixels, at least 1.
    int width() const;
    // The caret's x in front of byte idx.
    int indexToX(int idx) const;
    // The caret index that the pixel column selects.
    int xCoordToIndex(int x) const;
    // The caret index one visual step right or left of idx.
    int visualMoveIdx(int idx, bool right) const;

    // Paints the text with its raster's left column at x and its bottom row on
    // dest's bottom row moved down by y. Pixels of the text are painted fully,
    // the others left alone.
    void render(const ImageSlice& dest, int x, int y, uint8_t r, uint8_t g, uint8_t b);
    void render(const ImageSlice& dest, int x, int y, uint8_t grey);

private:
    const TextBitmap& bitmap_();

    std::unique_ptr<Impl> impl_;
};

// A text layout seen through a window of given width, scrolled horizontally.
class ScrollingTextLayout {
public:
    ScrollingTextLayout();

    void setText(const std::string& text);
    std::string text() const;
    void setWidth(int width);
    void setOffset(int offset);
    int offset() const { return offset_; }
    // Scrolls so that the caret of idx lies inside the window.
    void makeIndexVisible(int idx);

    // In window columns.
    int indexToX(int idx) const;
    int xCoordToIndex(int x) const;
    int visualMoveIdx(int idx, bool right) const;

    // Paints the text into the leftmost columns of dest, the window's width wide.
    void render(const ImageSlice& dest, uint8_t grey);

private:
    void clampOffset_();

    std::shared_ptr<TextLayout> layout_;
    int width_;
    int offset_;
};

// The byte index reached from idx after count whole characters.
int utf8Advance(const std::string& str, int idx, int count);
