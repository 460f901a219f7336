#pragma once

// The upload-mode notice drawn over a window's image, and where its Cancel
// button lies. Plain functions on read-only data; any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ambertallow {

// The upload-mode notice as a character bitmap, 119 rows of 249 characters;
// each character names a grey level.
std::vector<std::string> createUploadModeImage();

// Built while the library loads; read-only afterwards.
extern const std::vector<std::string> uploadModeImage;

// Dims an image of 4 bytes a pixel (rows of exactly width pixels) and draws
// the notice at the top, centred, with its Cancel button up or pressed.
void drawUploadModeOverlay(std::vector<uint8_t>& data, size_t width, size_t height, bool cancelPressed);

// Whether (x, y) lies on the Cancel button of a notice drawn on an image
// width pixels wide. The height plays no part.
bool uploadModeCancelButtonHit(int x, int y, size_t width, size_t height);

}
