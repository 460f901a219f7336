// The page's own pixels in the window's image: a page of one-pixel colour
// detail comes out exact at the PNG quality and lossy only once at a JPEG
// quality, on both frame sources. The window's image is read over the
// plug-in's HTTP protocol; the page's exact pixels are the user's Chromium's
// own rendering of the same page at the same size.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include "jpeg.hpp"

#include <cmath>
#include <optional>
#include <set>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour Background = {255, 228, 181};
// The checkerboard's place and size on the page.
constexpr int ChecksLeft = 16;
constexpr int ChecksTop = 16;
constexpr int ChecksSize = 128;

// A one-pixel red and blue checkerboard drawn 1:1, one-pixel lines of
// several colours, and small coloured text, on a plain background.
const char* const PixelPage = R"HTML(<!DOCTYPE html>
<html><head><title>Pixels</title><style>
html, body { margin: 0; height: 100%; overflow: hidden; background: rgb(255, 228, 181); }
canvas, p { position: absolute; margin: 0; }
#checks { left: 16px; top: 16px; image-rendering: pixelated; }
#lines { left: 176px; top: 16px; }
p { left: 16px; font: 11px sans-serif; }
</style></head><body>
<canvas id="checks" width="128" height="128"></canvas>
<canvas id="lines" width="256" height="128"></canvas>
<p style="top: 160px; color: #e00000">Thin red text: the quick brown fox jumps over the lazy dog 0123456789</p>
<p style="top: 180px; color: #0000e0">Thin blue text: the quick brown fox jumps over the lazy dog 0123456789</p>
<p style="top: 200px; color: #00a000; font-size: 14px">Green text: the quick brown fox jumps over the lazy dog</p>
<script>
const checks = document.getElementById('checks').getContext('2d');
const cells = checks.createImageData(128, 128);
for(let i = 0; i < 128 * 128; ++i) {
    const red = ((i % 128) + Math.floor(i / 128)) % 2 === 0;
    cells.data.set(red ? [255, 0, 0, 255] : [0, 0, 255, 255], 4 * i);
}
checks.putImageData(cells, 0, 0);
const lines = document.getElementById('lines').getContext('2d');
const colours = ['#ff0000', '#00c000', '#0000ff', '#ff00ff', '#00c0c0', '#c0c000'];
for(let i = 0; i < 64; ++i) {
    lines.fillStyle = colours[i % colours.length];
    lines.fillRect(0, 2 * i, 128, 1);
    lines.fillRect(128 + 2 * i, 0, 1, 128);
}
</script></body></html>)HTML";

// The window's image at the test's size, answered at once; whether it was a PNG file in png.
RGBImage imageOf(WindowImages& images, bool& png) {
    std::string file = images.file(true, ImageWidth, ImageHeight);
    png = file.rfind("\x89PNG", 0) == 0;
    if(png) {
        return ambertallow::test::decodePNG(std::vector<uint8_t>(file.begin(), file.end()));
    }
    return ambertallow::test::decodeJPEG((const uint8_t*)file.data(), file.size());
}

// Where the window's image shows the page: below the control bar.
struct PageArea {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;

    bool operator==(const PageArea&) const = default;
};

// The run of the page's background through a point near the bottom right
// corner, followed up, down, left and right; nothing until the page is drawn there.
std::optional<PageArea> findPage(const RGBImage& image) {
    int x = (int)image.width - 16;
    int y = (int)image.height - 16;
    if(!shows(image, x, y, Background)) {
        return std::nullopt;
    }
    auto extent = [&](int dx, int dy) {
        int steps = 0;
        while(shows(image, x + dx * (steps + 1), y + dy * (steps + 1), Background)) {
            ++steps;
        }
        return steps;
    };
    int top = y - extent(0, -1);
    int left = x - extent(-1, 0);
    return PageArea{left, top, x + extent(1, 0) + 1 - left, y + extent(0, 1) + 1 - top};
}

RGBImage crop(const RGBImage& image, const PageArea& area) {
    RGBImage ret{(size_t)area.width, (size_t)area.height, {}};
    for(int y = area.top; y < area.top + area.height; ++y) {
        auto row = image.pixels.begin() + (ptrdiff_t)(3 * ((size_t)y * image.width + (size_t)area.left));
        ret.pixels.insert(ret.pixels.end(), row, row + 3 * area.width);
    }
    return ret;
}

// The image with the page area's pixels replaced by the page's.
RGBImage withPage(const RGBImage& image, const PageArea& area, const RGBImage& page) {
    RGBImage ret = image;
    for(int y = 0; y < area.height; ++y) {
        auto row = page.pixels.begin() + (ptrdiff_t)(3 * (size_t)y * page.width);
        std::copy(row, row + 3 * area.width, ret.pixels.begin() + (ptrdiff_t)(3 * ((size_t)(area.top + y) * image.width + (size_t)area.left)));
    }
    return ret;
}

std::string describePixel(const RGBImage& image, int x, int y) {
    if(x < 0 || y < 0 || (size_t)x >= image.width || (size_t)y >= image.height) {
        return "none";
    }
    const uint8_t* pixel = &image.pixels[3 * ((size_t)y * image.width + (size_t)x)];
    return "rgb(" + std::to_string(pixel[0]) + ", " + std::to_string(pixel[1]) + ", " + std::to_string(pixel[2]) + ")";
}

// The image encoded once by the plug-in's JPEG encoder at this quality, and decoded.
RGBImage encodedOnce(const RGBImage& image, int quality) {
    std::vector<uint8_t> bgrx(4 * image.width * image.height);
    for(size_t i = 0; i < image.width * image.height; ++i) {
        bgrx[4 * i] = image.pixels[3 * i + 2];
        bgrx[4 * i + 1] = image.pixels[3 * i + 1];
        bgrx[4 * i + 2] = image.pixels[3 * i];
    }
    JPEGData file = compressJPEG(bgrx.data(), image.width, image.height, image.width, quality);
    return ambertallow::test::decodeJPEG(file.data, file.size);
}

size_t exactPixels(const RGBImage& a, const RGBImage& b) {
    size_t exact = 0;
    for(size_t i = 0; i + 2 < std::min(a.pixels.size(), b.pixels.size()); i += 3) {
        exact += std::equal(&a.pixels[i], &a.pixels[i + 3], &b.pixels[i]);
    }
    return exact;
}

// How many colours the checkerboard shows (2 when exact).
size_t checkerboardColours(const RGBImage& page) {
    std::set<uint32_t> colours;
    for(size_t y = ChecksTop; y < ChecksTop + ChecksSize && y < page.height; ++y) {
        for(size_t x = ChecksLeft; x < ChecksLeft + ChecksSize && x < page.width; ++x) {
            const uint8_t* pixel = &page.pixels[3 * (y * page.width + x)];
            colours.insert((uint32_t)pixel[0] << 16 | (uint32_t)pixel[1] << 8 | pixel[2]);
        }
    }
    return colours.size();
}

struct PixelCase {
    const char* name;
    // The frame source, as the binary (and its processes) decide it.
    std::vector<std::pair<std::string, std::string>> environment;
    // The plug-in's image quality: 0 for PNG, else the JPEG quality.
    int jpegQuality;
};

const std::vector<std::pair<std::string, std::string>> HeadlessShell = {
    {"WANDELCROFT_CHROMIUM", "/usr/lib/chromium/chromium-headless-shell"}};
const std::vector<std::pair<std::string, std::string>> ChromiumScreencast = {
    {"WANDELCROFT_CHROMIUM", "/usr/lib/chromium/chromium"}, {"WANDELCROFT_CHROMIUM_PROCESSES", "1"}};

const PixelCase PixelCases[] = {
    {"HeadlessShellAtPNG", HeadlessShell, 0},
    {"HeadlessShellAtJPEG80", HeadlessShell, 80},
    {"ChromiumScreencastAtPNG", ChromiumScreencast, 0},
    {"ChromiumScreencastAtJPEG80", ChromiumScreencast, 80},
};

class PagePixels : public SystemTest, public testing::WithParamInterface<PixelCase> {};

TEST_P(PagePixels, ArriveExactAtPNGAndLossyOnlyOnceAtJPEG) {
    const PixelCase& pixelCase = GetParam();
    site_.setPage("/", PixelPage);
    std::string quality = pixelCase.jpegQuality == 0 ? "PNG" : std::to_string(pixelCase.jpegQuality);
    // Text as Chromium draws it by default, as in the reference below.
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=" + quality, "--ovra-opt-navigation-forwarding=no",
                                       "--browser-font-render-mode=system"},
                                      pixelCase.environment));
    WindowImages images(port_);
    bool png = false;
    RGBImage image;
    std::optional<PageArea> area;
    ASSERT_TRUE(waitFor([&]() {
        image = imageOf(images, png);
        area = findPage(image);
        return area && area->width >= ImageWidth - 2 && area->top > 0 && area->top < ImageHeight / 2;
    })) << "the page never showed in the window's image (" << image.width << "x" << image.height << ", near the bottom right "
        << describePixel(image, (int)image.width - 16, (int)image.height - 16) << "); the host said:\n" << host_->output();
    EXPECT_EQ(png, pixelCase.jpegQuality == 0);
    const PageArea shownArea = *area;

    // The page as Chromium draws it at the size of the window's page area.
    Chromium chromium;
    BrowserPage reference(chromium);
    reference.call("Emulation.setDeviceMetricsOverride",
                   jsonObject({{"width", shownArea.width}, {"height", shownArea.height}, {"deviceScaleFactor", 1}, {"mobile", false}}));
    reference.call("Page.navigate", jsonObject({{"url", site_.url("/")}}));
    ASSERT_TRUE(waitFor([&]() { return reference.evaluate("document.readyState").toString() == "complete"; }));
    RGBImage exact = reference.screenshot();
    ASSERT_EQ(exact.width, (size_t)shownArea.width);
    ASSERT_EQ(exact.height, (size_t)shownArea.height);
    ASSERT_EQ(checkerboardColours(exact), 2u) << "the reference rendering is not exact";

    // Images are taken until one shows the page as it should be, or for a minute.
    double onceEncoded = 0.0;
    double shown = 0.0;
    bool asGood = waitFor([&]() {
        image = imageOf(images, png);
        area = findPage(image);
        if(area != shownArea) {
            return false;
        }
        shown = ambertallow::test::psnr(crop(image, shownArea), exact);
        if(pixelCase.jpegQuality == 0) {
            return shown == INFINITY;
        }
        onceEncoded = ambertallow::test::psnr(crop(encodedOnce(withPage(image, shownArea, exact), pixelCase.jpegQuality), shownArea), exact);
        // Encoded twice it loses most of a dB here; once, the same as the
        // reference but for the blocks it shares with the control bar.
        return shown >= onceEncoded - 0.1;
    }, 60);
    ASSERT_TRUE(area == shownArea) << pixelCase.name << ": the page is no longer shown where it was";
    RGBImage page = crop(image, shownArea);
    EXPECT_TRUE(asGood) << pixelCase.name << ": " << exactPixels(page, exact) << " of " << exact.width * exact.height
                        << " pixels of the page exact, " << checkerboardColours(page)
                        << " colours in the checkerboard; PSNR " << shown << " dB against the exact page"
                        << (pixelCase.jpegQuality == 0 ? "" : ", one encoding gives " + std::to_string(onceEncoded) + " dB");
}

INSTANTIATE_TEST_SUITE_P(FrameSources, PagePixels, testing::ValuesIn(PixelCases),
                         [](const testing::TestParamInfo<PixelCase>& info) { return std::string(info.param.name); });

}
}
