// The font-render settings applied to Chromium's page text: each of them,
// made before the engine starts, changes how the same text is drawn.

#include "engine_test_support.hpp"

#include "browser_font_render_mode.hpp"
#include "cef_font_render_params.hpp"

namespace enginetest {
namespace {

// Text at fractional sizes and positions, and a black block drawn with it.
const char* const TextPage = R"(<html><head><title>text</title></head><body style="margin:0;background:#fff">
<p style="position:absolute;left:3.3px;top:0;margin:0;font:15.3px sans-serif;letter-spacing:0.37px;color:#000">
Hamburgefonstiv 0123456789 quick brown fox</p>
<div style="position:absolute;left:350px;top:100px;width:40px;height:40px;background:#000"></div>
</body></html>)";

const int TextWidth = 340;
const int TextHeight = 24;

struct Rendering {
    std::vector<int> pixels;
    bool hasInk = false;
};

// Restarts the engine with the settings made so far and draws the text.
Rendering renderText(PageServer& server) {
    CefShutdown();
    ensureEngine();
    server.setPage("/text", TextPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 160);
    Rendering ret;
    if(!openBrowser(client, server.url("/text")) || !runUntil([&]() { return client->pixel(370, 120).g == 0; })) {
        return ret;
    }
    for(int y = 0; y < TextHeight; ++y) {
        for(int x = 0; x < TextWidth; ++x) {
            Pixel pixel = client->pixel(x, y);
            ret.pixels.push_back(pixel.g);
            ret.hasInk = ret.hasInk || pixel.g < 64;
        }
    }
    closeBrowser(client);
    return ret;
}

using EngineFontRender = EngineTest;

TEST_F(EngineFontRender, SettingsChangeHowTextIsDrawn) {
    setBrowserFontRenderMode(BrowserFontRenderMode::Antialiasing);
    cef_chromiumWandelcroftFontRenderParamsSetSubpixelPositioningEnabled(1);
    Rendering positioned = renderText(server_);
    setBrowserFontRenderMode(BrowserFontRenderMode::NoAntialiasing);
    Rendering sharp = renderText(server_);
    // The host's default mode last: the tests after this one run with it.
    setBrowserFontRenderMode(BrowserFontRenderMode::Antialiasing);
    Rendering smooth = renderText(server_);
    ASSERT_TRUE(positioned.hasInk && sharp.hasInk && smooth.hasInk);
    EXPECT_NE(smooth.pixels, sharp.pixels) << "antialiasing";
    EXPECT_NE(smooth.pixels, positioned.pixels) << "subpixel positioning";
    // The next test starts a fresh engine, as the first one does.
    CefShutdown();
}

}
}
