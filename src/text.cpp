/*
 * Lays out one line of text with Pango and paints it as hard-edged pixels. TextLayout owns the
 * Pango layout and a grey raster: setText drops the raster and the next render builds it again
 * through bitmap_. ScrollingTextLayout puts a window over such a layout, adds its offset to go
 * from window to layout columns, and clamps that offset whenever text, width or offset changes.
 * Where Pango answers with a character and a count of characters to pass, utf8Advance turns the
 * pair into a checked byte index.
 */
#include "text.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <pango/pangoft2.h>

#include "common.hpp"
#include "globals.hpp"
#include "text_render_context.hpp"

struct TextLayout::Impl {
    // Keeps the context alive as long as the layout made from it: the destructor body releases the
    // layout before the members go.
    std::shared_ptr<TextRenderContext> renderContext;
    PangoLayout* layout = nullptr;
    std::string text;
    std::optional<TextBitmap> bitmap;

    ~Impl() {
        if(layout != nullptr) {
            g_object_unref(layout);
        }
    }
};

TextBitmap::TextBitmap(int width, int height) : width(width), height(height) {
    REQUIRE(width >= 1);
    REQUIRE(height >= 1);
    // Dividing avoids an int overflow in width * height, and a width below the quotient keeps the
    // product below the limit.
    REQUIRE(width < ImageSlice::Limit / height);
    pixels.assign((size_t)width * (size_t)height, 0);
    memset(&ftBitmap, 0, sizeof(ftBitmap));
    ftBitmap.rows = (unsigned int)height;
    ftBitmap.width = (unsigned int)width;
    ftBitmap.pitch = width;
    // FreeType draws straight into the vector's buffer. Moving the vector hands over the same
    // buffer, but resizing pixels would leave this pointer dangling.
    ftBitmap.buffer = pixels.data();
    ftBitmap.num_grays = 256;
    ftBitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
}

int maxRasterWidth(int height) {
    // The - 1 satisfies the strict comparison in TextBitmap: with a limit of 1000 and height 30,
    // the result is 33 - 1 = 32.
    return ImageSlice::Limit / std::max(height, 1) - 1;
}

TextLayout::TextLayout() : impl_(std::make_unique<Impl>()) {
    REQUIRE(globals);
    impl_->renderContext = globals->textRenderContext;
    const TextRenderContext::Impl& context = impl_->renderContext->impl();
    PangoLayout* layout = pango_layout_new(context.pangoCtx);
    REQUIRE(layout != nullptr);
    impl_->layout = layout;
    pango_layout_set_font_description(layout, context.fontDesc);
    pango_layout_set_auto_dir(layout, FALSE);
    pango_layout_set_single_paragraph_mode(layout, TRUE);
}

TextLayout::~TextLayout() = default;

void TextLayout::setText(const std::string& newText) {
    PangoLayout* layout = impl_->layout;
    impl_->bitmap.reset();
    // Pango keeps some invalid sequences as they are, so check them here.
    REQUIRE(g_utf8_validate(newText.data(), (gssize)newText.size(), nullptr));
    pango_layout_set_text(layout, newText.data(), (int)newText.size());
    // Indexes are checked against impl_->text but used on Pango's copy, so both must hold the same
    // bytes.
    REQUIRE(!strcmp(pango_layout_get_text(layout), newText.c_str()));
    impl_->text = newText;
}

const std::string& TextLayout::text() const {
    return impl_->text;
}

int TextLayout::width() const {
    PangoRectangle logical;
    pango_layout_get_pixel_extents(impl_->layout, nullptr, &logical);
    return std::max(logical.width, 1);
}

int TextLayout::indexToX(int idx) const {
    const std::string& text = impl_->text;
    REQUIRE(idx >= 0 && idx <= (int)text.size());
    PangoRectangle strong;
    pango_layout_get_cursor_pos(impl_->layout, idx, &strong, nullptr);
    // Pango units become whole pixels: at 1024 units each, 2600 gives 2.
    return strong.x / PANGO_SCALE;
}

int TextLayout::xCoordToIndex(int x) const {
    const std::string& text = impl_->text;
    PangoLayoutLine* line = pango_layout_get_line_readonly(impl_->layout, 0);
    REQUIRE(line != nullptr);
    int index = 0;
    int trailing = 0;
    // x * 1024 would overflow an int from x = 2097152 on, so it is computed in 64 bits and
    // clamped.
    int64_t pangoX = std::clamp<int64_t>((int64_t)x * PANGO_SCALE, INT32_MIN, INT32_MAX);
    pango_layout_line_x_to_index(line, (int)pangoX, &index, &trailing);
    // trailing is 0 on the leading half of a character. On the right half of a two-byte character
    // at index 0, Pango gives index 0 and trailing 1, which becomes 2.
    int idx = utf8Advance(text, index, trailing);
    REQUIRE(idx >= 0 && idx <= (int)text.size());
    return idx;
}

int TextLayout::visualMoveIdx(int idx, bool right) const {
    const std::string& text = impl_->text;
    REQUIRE(idx >= 0 && idx <= (int)text.size());
    int newIndex = 0;
    int newTrailing = 0;
    pango_layout_move_cursor_visually(impl_->layout, TRUE, idx, 0, right ? 1 : -1, &newIndex, &newTrailing);
    // Pango reports a step off the front as -1 and one off the end as G_MAXINT; they become the
    // first and last caret index.
    if(newIndex == -1) {
        return 0;
    }
    if(newIndex == G_MAXINT) {
        return (int)text.size();
    }
    idx = newIndex;
    REQUIRE(idx >= 0 && idx <= (int)text.size());
    return utf8Advance(text, idx, newTrailing);
}

void TextLayout::render(const ImageSlice& dest, int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    const TextBitmap& bitmap = bitmap_();
    // The dest row that gets the raster's first row. With dest 20 high, a raster of 24 and y 0 it
    // is -4, so startRow becomes 4 and the top four raster rows are skipped.
    int64_t top = (int64_t)dest.height() - bitmap.height + y;
    int64_t startCol = std::max<int64_t>(0, -(int64_t)x);
    int64_t endCol = std::min<int64_t>(bitmap.width, (int64_t)dest.width() - x);
    int64_t startRow = std::max<int64_t>(0, -top);
    int64_t endRow = std::min<int64_t>(bitmap.height, (int64_t)dest.height() - top);
    for(int64_t row = startRow; row < endRow; ++row) {
        const uint8_t* source = bitmap.pixels.data() + row * bitmap.width;
        for(int64_t col = startCol; col < endCol; ++col) {
            if(source[col] >= 128) {
                // Pixels take four bytes in the order blue, green, red; the fourth keeps its
                // value.
                uint8_t* target = dest.data() + 4 * ((top + row) * dest.pitch() + x + col);
                target[0] = b;
                target[1] = g;
                target[2] = r;
            }
        }
    }
}

void TextLayout::render(const ImageSlice& dest, int x, int y, uint8_t grey) {
    render(dest, x, y, grey, grey, grey);
}

// Rasterised once after each change of the text. A raster that would pass the
// image size limit is cut off on the right.
const TextBitmap& TextLayout::bitmap_() {
    if(!impl_->bitmap) {
        PangoRectangle logical;
        pango_layout_get_pixel_extents(impl_->layout, nullptr, &logical);
        // The height is settled first because the widest allowed raster depends on it.
        int height = std::clamp(logical.height, 1, ImageSlice::Limit - 1);
        int width = std::clamp(logical.width, 1, maxRasterWidth(height));
        impl_->bitmap.emplace(width, height);
        // Shifting by the logical origin puts that rectangle's top left corner at raster pixel (0,
        // 0).
        pango_ft2_render_layout(&impl_->bitmap->ftBitmap, impl_->layout, -logical.x, -logical.y);
    }
    return *impl_->bitmap;
}

ScrollingTextLayout::ScrollingTextLayout()
    : layout_(std::make_shared<TextLayout>()),
      width_(0),
      offset_(0)
{}

void ScrollingTextLayout::setText(const std::string& text) {
    layout_->setText(text);
    clampOffset_();
}

std::string ScrollingTextLayout::text() const {
    return layout_->text();
}

void ScrollingTextLayout::setWidth(int width) {
    REQUIRE(width >= 0);
    width_ = width;
    clampOffset_();
}

void ScrollingTextLayout::setOffset(int offset) {
    offset_ = offset;
    clampOffset_();
}

void ScrollingTextLayout::makeIndexVisible(int idx) {
    int x = layout_->indexToX(idx);
    // Scrolls left, then right, by no more than needed. With width_ 100, offset_ 0 and x 250,
    // offset_ becomes 151 and the caret stands in column 99, the window's last.
    offset_ = std::min(offset_, x);
    offset_ = std::max(offset_, x - width_ + 1);
    clampOffset_();
}

int ScrollingTextLayout::indexToX(int idx) const {
    return layout_->indexToX(idx) - offset_;
}

int ScrollingTextLayout::xCoordToIndex(int x) const {
    return layout_->xCoordToIndex(x + offset_);
}

int ScrollingTextLayout::visualMoveIdx(int idx, bool right) const {
    return layout_->visualMoveIdx(idx, right);
}

void ScrollingTextLayout::render(const ImageSlice& dest, uint8_t grey) {
    layout_->render(dest.subRect(0, width_, 0, dest.height()), -offset_, 0, grey);
}

void ScrollingTextLayout::clampOffset_() {
    // The + 1 leaves a column for the caret behind the last character. The bound of 0 comes
    // second, so text narrower than the window is not scrolled.
    offset_ = std::min(offset_, layout_->width() - width_ + 1);
    offset_ = std::max(offset_, 0);
}

// Takes each character's length from its lead byte: 0xC3 starts two bytes, 0xE2 three, 0xF0 four.
// Running past the end or meeting a malformed sequence fails a REQUIRE.
int utf8Advance(const std::string& str, int idx, int count) {
    REQUIRE(idx >= 0 && idx <= (int)str.size());
    REQUIRE(count >= 0);
    for(int i = 0; i < count; ++i) {
        REQUIRE(idx < (int)str.size());
        if((unsigned char)str[idx] < 0x80) {
            ++idx;
            continue;
        }
        REQUIRE((int)str[idx] & 0x40);
        int bytes = 4;
        if(!((int)str[idx] & 0x20)) {
            bytes = 2;
        } else if(!((int)str[idx] & 0x10)) {
            bytes = 3;
        } else {
            REQUIRE(!((int)str[idx] & 0x8));
        }
        REQUIRE(idx + bytes <= (int)str.size());
        ++idx;
        for(int b = 1; b < bytes; ++b) {
            REQUIRE(((int)str[idx++] & 0xC0) == 0x80);
        }
    }
    REQUIRE(idx <= (int)str.size());
    // The result must not point into a character; with count 0 this checks the starting index
    // itself.
    if(idx < (int)str.size()) {
        REQUIRE(((int)str[idx] & 0xC0) != 0x80);
    }
    return idx;
}
