/*
 * Checks the font smoothing modes: parsing their names, printing them back, the help sentence and
 * the settings a mode hands to the engine. The engine side keeps a list of the settings made so
 * far, and settingsMadeBy() cuts out what a single call added. The tests can therefore run in any
 * order within one process.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "browser_font_render_mode.hpp"
#include "cef_font_render_params.hpp"

namespace {

using engine::FontRenderParam;
using engine::FontRenderSetting;

// Letter case is ignored, but the whole name must match: a missing subpixel order or a space at
// either end gives nullopt.
TEST(BrowserFontRenderMode, NamesParseInAnyCaseAndNothingElse) {
    EXPECT_EQ(parseBrowserFontRenderMode("antialiasing"), BrowserFontRenderMode::Antialiasing);
    EXPECT_EQ(parseBrowserFontRenderMode("ANTIALIASING"), BrowserFontRenderMode::Antialiasing);
    EXPECT_EQ(parseBrowserFontRenderMode("Antialiasing"), BrowserFontRenderMode::Antialiasing);
    EXPECT_EQ(parseBrowserFontRenderMode("Antialiasing-Subpixel-VBGR"), BrowserFontRenderMode::AntialiasingSubpixelVBGR);
    for(const char* refused : {"antialiasing-subpixel", "", " antialiasing", "antialiasing ", "none"}) {
        EXPECT_EQ(parseBrowserFontRenderMode(refused), std::nullopt) << "'" << refused << "'";
    }
}

// The names stand in the order of the enum values, so a mode put between others shifts the ones
// behind it and must be added here at the same place.
TEST(BrowserFontRenderMode, EveryModePrintsToANameThatParsesBack) {
    const char* names[] = {
        "no-antialiasing", "antialiasing", "antialiasing-subpixel-rgb", "antialiasing-subpixel-bgr",
        "antialiasing-subpixel-vrgb", "antialiasing-subpixel-vbgr", "system",
    };
    for(int value = 0; value <= 6; ++value) {
        BrowserFontRenderMode mode = (BrowserFontRenderMode)value;
        EXPECT_EQ(browserFontRenderModeToString(mode), names[value]);
        EXPECT_EQ(parseBrowserFontRenderMode(browserFontRenderModeToString(mode)), mode);
    }
}

TEST(BrowserFontRenderMode, HelpSentenceListsTheModes) {
    EXPECT_EQ(browserFontRenderModeHelpText(),
        "'no-antialiasing' for unsmoothed text, 'antialiasing' for smoothed text, 'antialiasing-subpixel-X' "
        "where X is one of 'rgb', 'bgr', 'vrgb' and 'vbgr' for smoothed text with subpixel rendering, and "
        "'system' for the Chromium default for this system");
    EXPECT_EQ(browserFontRenderModeHelpText().size(), 245u);
}

// The settings that applying the mode hands to the engine.
std::vector<FontRenderSetting> settingsMadeBy(BrowserFontRenderMode mode) {
    // The list only grows, so its length before the call marks where the new entries begin. If 12
    // settings were there and the mode adds 6, entries 12 to 17 are returned; a mode that adds
    // none gives an empty list.
    size_t before = engine::fontRenderSettings().size();
    setBrowserFontRenderMode(mode);
    std::vector<FontRenderSetting> all = engine::fontRenderSettings();
    return std::vector<FontRenderSetting>(all.begin() + (ptrdiff_t)before, all.end());
}

// The first three settings are 0 for any mode that makes calls; only the last three vary. The
// order counts, because the lists are compared element by element.
std::vector<FontRenderSetting> sixCalls(int antialiasing, int hinting, int subpixelRendering) {
    return {
        {FontRenderParam::SubpixelPositioningEnabled, 0},
        {FontRenderParam::AutohinterEnabled, 0},
        {FontRenderParam::UseBitmapsEnabled, 0},
        {FontRenderParam::AntialiasingEnabled, antialiasing},
        {FontRenderParam::Hinting, hinting},
        {FontRenderParam::SubpixelRendering, subpixelRendering},
    };
}

// The subpixel value is 0 without subpixel rendering and then follows the enum: RGB 1, BGR 2, VRGB
// 3, VBGR 4. System must add nothing, so that the engine keeps its own defaults.
TEST(BrowserFontRenderMode, EachModeMakesItsSixCallsInOrderAndSystemNone) {
    const std::pair<BrowserFontRenderMode, std::vector<FontRenderSetting>> cases[] = {
        {BrowserFontRenderMode::NoAntialiasing, sixCalls(0, 3, 0)},
        {BrowserFontRenderMode::Antialiasing, sixCalls(1, 2, 0)},
        {BrowserFontRenderMode::AntialiasingSubpixelRGB, sixCalls(1, 2, 1)},
        {BrowserFontRenderMode::AntialiasingSubpixelBGR, sixCalls(1, 2, 2)},
        {BrowserFontRenderMode::AntialiasingSubpixelVRGB, sixCalls(1, 2, 3)},
        {BrowserFontRenderMode::AntialiasingSubpixelVBGR, sixCalls(1, 2, 4)},
        {BrowserFontRenderMode::System, {}},
    };
    for(const auto& [mode, expected] : cases) {
        EXPECT_EQ(settingsMadeBy(mode), expected) << browserFontRenderModeToString(mode);
    }
}

// The values 7 and -1 lie just past either end of the valid range 0 to 6. EXPECT_EXIT also pins
// the way the process ends, by SIGABRT, and the pattern wants the message at the very end of
// standard error.
TEST(BrowserFontRenderModeDeathTest, ValueOutsideTheTableIsFatal) {
    EXPECT_EXIT(browserFontRenderModeToString((BrowserFontRenderMode)7), testing::KilledBySignal(SIGABRT), ": Invalid browser font render mode\n$");
    EXPECT_EXIT(setBrowserFontRenderMode((BrowserFontRenderMode)-1), testing::KilledBySignal(SIGABRT), ": Invalid browser font render mode\n$");
}

}
