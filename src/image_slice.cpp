/*
 * Implements drawing on views that share one pixel buffer. A slice is a pointer to its top-left
 * pixel, a size and the pitch of the whole image, so a part is made without copying and drawing
 * into it changes the image it came from. Rectangles are clamped to the slice before any pixel
 * address is used, which keeps drawing inside a part from reaching its neighbours. The shared
 * pointer keeps the pixels alive as long as some slice refers to them.
 */
#include "image_slice.hpp"

#include <algorithm>
#include <cstring>

#include "common.hpp"

namespace {

// Limits both ends to [0, size] and keeps end >= start.
void clampRange(int& start, int& end, int size) {
    start = std::clamp(start, 0, size);
    end = std::clamp(end, 0, size);
    // A reversed range becomes empty: 5 to 3 in a size of 10 ends as 5 to 5. Callers rely on this,
    // since they cast end minus start to an unsigned size.
    end = std::max(end, start);
}

}

ImageSlice::ImageSlice(std::shared_ptr<std::vector<uint8_t>> buffer, uint8_t* data, int width, int height, int pitch, int globalX, int globalY)
    : buffer_(std::move(buffer)),
      data_(data),
      width_(width),
      height_(height),
      pitch_(pitch),
      globalX_(globalX),
      globalY_(globalY)
{}

ImageSlice ImageSlice::createImage(int width, int height, uint8_t value) {
    REQUIRE(width >= 0 && height >= 0);
    REQUIRE(width < Limit && height < Limit);
    if(height > 0) {
        // Dividing instead of multiplying keeps the check itself from overflowing. It bounds width
        // times height below Limit, so the byte count stays under 954437176.
        REQUIRE(width < Limit / height);
    }
    auto buffer = std::make_shared<std::vector<uint8_t>>((size_t)4 * (size_t)width * (size_t)height, value);
    uint8_t* data = buffer->data();
    // The pitch counts pixels, not bytes, and equals the width only for a whole image.
    return ImageSlice(std::move(buffer), data, width, height, width, 0, 0);
}

ImageSlice ImageSlice::createImageFromStrings(const std::vector<std::string>& rows, const std::map<char, Color>& colors) {
    if(rows.empty()) {
        return createImage(0, 0, 255);
    }
    int width = (int)rows[0].size();
    int height = (int)rows.size();
    for(int y = 1; y < height; ++y) {
        REQUIRE(rows[y].size() == (size_t)width);
    }
    ImageSlice image = createImage(width, height, 0);
    for(int y = 0; y < height; ++y) {
        for(int x = 0; x < width; ++x) {
            auto it = colors.find(rows[y][x]);
            // Both palettes given to makeIconPair must therefore cover every character used in the
            // map.
            REQUIRE(it != colors.end());
            auto [red, green, blue] = it->second;
            image.setPixel(x, y, red, green, blue);
        }
    }
    return image;
}

ImageSlice ImageSlice::subRect(int startX, int endX, int startY, int endY) const {
    clampRange(startX, endX, width_);
    clampRange(startY, endY, height_);
    // The parent's pitch is kept because rows still lie that far apart in the buffer. Global
    // offsets add up: a part at 10 of a part at 5 has globalX 15.
    return ImageSlice(buffer_, pixel_(startX, startY), endX - startX, endY - startY, pitch_, globalX_ + startX, globalY_ + startY);
}

void ImageSlice::fill(int startX, int endX, int startY, int endY, uint8_t value) const {
    clampRange(startX, endX, width_);
    clampRange(startY, endY, height_);
    for(int y = startY; y < endY; ++y) {
        memset(pixel_(startX, y), value, (size_t)4 * (size_t)(endX - startX));
    }
}

void ImageSlice::fill(int startX, int endX, int startY, int endY, uint8_t red, uint8_t green, uint8_t blue) const {
    clampRange(startX, endX, width_);
    clampRange(startY, endY, height_);
    for(int y = startY; y < endY; ++y) {
        for(int x = startX; x < endX; ++x) {
            uint8_t* pixel = pixel_(x, y);
            pixel[0] = blue;
            pixel[1] = green;
            pixel[2] = red;
        }
    }
}

void ImageSlice::setPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) const {
    if(x < 0 || x >= width_ || y < 0 || y >= height_) {
        return;
    }
    uint8_t* pixel = pixel_(x, y);
    pixel[0] = blue;
    pixel[1] = green;
    pixel[2] = red;
}

void ImageSlice::blit(const ImageSlice& source, int x, int y) const {
    if(width_ <= 0 || height_ <= 0 || source.width_ <= 0 || source.height_ <= 0) {
        return;
    }
    // Wide arithmetic, so that far-off positions cannot overflow.
    int64_t startX = std::max<int64_t>(0, -(int64_t)x);
    // The range is in source columns. A source 16 wide put at x = -3 on a slice 10 wide gives 3 to
    // 13, which land on columns 0 to 9.
    int64_t endX = std::min<int64_t>(source.width_, (int64_t)width_ - x);
    int64_t startY = std::max<int64_t>(0, -(int64_t)y);
    int64_t endY = std::min<int64_t>(source.height_, (int64_t)height_ - y);
    // An empty row range just skips the loop, but an empty column range would make the byte count
    // below negative.
    if(startX >= endX) {
        return;
    }
    for(int64_t sy = startY; sy < endY; ++sy) {
        // The two slices may view the same buffer, so a row's source and destination bytes can
        // overlap, which memcpy does not allow.
        memmove(pixel_((int)(x + startX), (int)(y + sy)), source.pixel_((int)startX, (int)sy), (size_t)(4 * (endX - startX)));
    }
}

uint8_t* ImageSlice::pixel_(int x, int y) const {
    return data_ + 4 * ((ptrdiff_t)x + (ptrdiff_t)pitch_ * (ptrdiff_t)y);
}
