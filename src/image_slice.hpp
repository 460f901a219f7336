#pragma once

// A rectangular view into a shared pixel buffer of 4 bytes a pixel (blue,
// green, red, unused). Copying a slice shares the pixels. UI thread only.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class ImageSlice {
public:
    // Every image has width < Limit, height < Limit and, when height > 0,
    // width < Limit / height.
    static constexpr int Limit = 238609294;

    // Red, green and blue.
    using Color = std::tuple<uint8_t, uint8_t, uint8_t>;

    // A whole image with every byte set to value; sizes beyond the limits are fatal.
    static ImageSlice createImage(int width, int height, uint8_t value);

    // An image drawn from rows of letters, one letter a pixel, each looked up
    // in colors; unequal rows or a letter without a colour are fatal.
    static ImageSlice createImageFromStrings(const std::vector<std::string>& rows, const std::map<char, Color>& colors);

    // The part [startX, endX) x [startY, endY), clamped to this slice.
    ImageSlice subRect(int startX, int endX, int startY, int endY) const;

    // Sets all 4 bytes of every pixel of the clamped rectangle to value.
    void fill(int startX, int endX, int startY, int endY, uint8_t value) const;
    // Sets the colour of every pixel of the clamped rectangle; byte 3 stays.
    void fill(int startX, int endX, int startY, int endY, uint8_t red, uint8_t green, uint8_t blue) const;

    // Sets one pixel's colour; a pixel outside the slice is ignored.
    void setPixel(int x, int y, uint8_t red, uint8_t green, uint8_t blue) const;

    // Copies the source's pixels so that its top-left pixel lands at (x, y);
    // what falls outside either slice is left out.
    void blit(const ImageSlice& source, int x, int y) const;

    int width() const { return width_; }
    int height() const { return height_; }
    int pitch() const { return pitch_; }
    uint8_t* data() const { return data_; }
    int globalX() const { return globalX_; }
    int globalY() const { return globalY_; }

private:
    ImageSlice(std::shared_ptr<std::vector<uint8_t>> buffer, uint8_t* data, int width, int height, int pitch, int globalX, int globalY);

    uint8_t* pixel_(int x, int y) const;

    std::shared_ptr<std::vector<uint8_t>> buffer_;
    uint8_t* data_;
    int width_;
    int height_;
    int pitch_;
    int globalX_;
    int globalY_;
};
