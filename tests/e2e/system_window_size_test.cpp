// A window's size through the whole system: image requests of the plug-in's
// protocol, taken as its client page takes them, ask for the window's size;
// the page fills each size, the largest one too, and after going back to a
// smaller one.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <chrono>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour Green = {0, 200, 0};
const Colour Blue = {0, 0, 230};
const Colour Red = {220, 0, 0};

// Green, a red square in the top left corner and a blue one in the bottom
// right corner of the view.
const char* const CornersPage = R"HTML(<!DOCTYPE html>
<html><head><title>Corners</title><style>
body { margin: 0; background: #00c800; }
div { position: fixed; width: 100px; height: 100px; }
</style></head><body>
<div style="left: 0; top: 0; background: #dc0000"></div>
<div style="right: 0; bottom: 0; background: #0000e6"></div>
</body></html>)HTML";

// The window's next image at the given size (an answer as soon as it
// changed, or after the plug-in's wait); empty until it is a PNG (the first
// answer is the plug-in's built-in white JPEG).
RGBImage imageOf(WindowImages& images, int width, int height) {
    std::string png = images.file(false, width, height);
    if(png.rfind("\x89PNG", 0) != 0) {
        return RGBImage();
    }
    return ambertallow::test::decodePNG(std::vector<uint8_t>(png.begin(), png.end()));
}

struct SizeStep {
    int requestedWidth;
    int requestedHeight;
    int width;
    int height;
};

std::ostream& operator<<(std::ostream& out, const SizeStep& step) {
    return out << "asked " << step.requestedWidth << "x" << step.requestedHeight;
}

// Whether the image is of the size (the plug-in widens by up to one column
// and two rows for its signals) and shows the page below the control bar,
// with both corner squares where the view's corners are.
bool showsWholePage(const RGBImage& image, const SizeStep& step) {
    int width = (int)image.width;
    int height = (int)image.height;
    if(width < step.width || width > step.width + 1 || height < step.height || height > step.height + 2) {
        return false;
    }
    int barHeight = firstRowShowing(image, 300, Green);
    return barHeight > 0 && shows(image, 50, barHeight + 50, Red) && shows(image, step.width - 50, step.height - 50, Blue) &&
           shows(image, step.width - 150, step.height - 50, Green) && shows(image, step.width - 50, step.height - 150, Green);
}

class WindowSize : public SystemTest {
protected:
    WindowSize() { site_.setPage("/", CornersPage); }
};

TEST_F(WindowSize, ThePageFillsTheWindowAtEverySizeUpToTheLargestAndBack) {
    // The client page's own flow through the history pages is not needed here.
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-navigation-forwarding=no"}));
    WindowImages images(port_);
    const SizeStep steps[] = {
        {1024, 768, 1024, 768},
        {4096, 4096, 4096, 4096},
        {1024, 768, 1024, 768},
        {100000, 100000, 4096, 4096},
        {640, 480, 640, 480},
    };
    for(const SizeStep& step : steps) {
        SCOPED_TRACE(testing::PrintToString(step));
        RGBImage image;
        bool shown = waitFor([&]() {
            image = imageOf(images, step.requestedWidth, step.requestedHeight);
            return showsWholePage(image, step);
        });
        EXPECT_TRUE(shown) << "the last image was " << image.width << "x" << image.height << "; the host said:\n" << host_->output();
    }
}

}
}
