/*
 * Maps the font rendering option between text and enum through one name table, and turns the
 * chosen mode into calls that set Chromium's font parameters.
 */
#include "browser_font_render_mode.hpp"

#include "cef_font_render_params.hpp"
#include "common.hpp"

const std::pair<BrowserFontRenderMode, const char*> browserFontRenderModeNames[7] = {
    {BrowserFontRenderMode::NoAntialiasing, "no-antialiasing"},
    {BrowserFontRenderMode::Antialiasing, "antialiasing"},
    {BrowserFontRenderMode::AntialiasingSubpixelRGB, "antialiasing-subpixel-rgb"},
    {BrowserFontRenderMode::AntialiasingSubpixelBGR, "antialiasing-subpixel-bgr"},
    {BrowserFontRenderMode::AntialiasingSubpixelVRGB, "antialiasing-subpixel-vrgb"},
    {BrowserFontRenderMode::AntialiasingSubpixelVBGR, "antialiasing-subpixel-vbgr"},
    {BrowserFontRenderMode::System, "system"},
};

// Only the input is lowercased, so the names in the table must stay lower case to be found.
// "System" matches "system"; text that matches no name gives nullopt, leaving the caller to report
// it.
std::optional<BrowserFontRenderMode> parseBrowserFontRenderMode(const std::string& str) {
    std::string lowered = asciiToLower(str);
    for(const auto& [mode, name] : browserFontRenderModeNames) {
        if(lowered == name) {
            return mode;
        }
    }
    return std::nullopt;
}

std::string browserFontRenderModeToString(BrowserFontRenderMode mode) {
    for(const auto& [entryMode, name] : browserFontRenderModeNames) {
        if(entryMode == mode) {
            return name;
        }
    }
    // Reached only with a number cast to the enum that has no entry in the table.
    PANIC("Invalid browser font render mode");
}

std::string browserFontRenderModeHelpText() {
    return
        "'no-antialiasing' for unsmoothed text, 'antialiasing' for smoothed text, "
        "'antialiasing-subpixel-X' where X is one of 'rgb', 'bgr', 'vrgb' and 'vbgr' "
        "for smoothed text with subpixel rendering, and 'system' for the Chromium "
        "default for this system";
}

void setBrowserFontRenderMode(BrowserFontRenderMode mode) {
    // Returns before the first setter, so Chromium's own defaults stay in force.
    if(mode == BrowserFontRenderMode::System) {
        return;
    }
    int value = (int)mode;
    // With System gone, the valid modes are 0 to 5. The check relies on the enumerators staying
    // contiguous and in this order.
    if(value < (int)BrowserFontRenderMode::NoAntialiasing || value > (int)BrowserFontRenderMode::AntialiasingSubpixelVBGR) {
        PANIC("Invalid browser font render mode");
    }
    cef_chromiumWandelcroftFontRenderParamsSetSubpixelPositioningEnabled(0);
    cef_chromiumWandelcroftFontRenderParamsSetAutohinterEnabled(0);
    cef_chromiumWandelcroftFontRenderParamsSetUseBitmapsEnabled(0);
    if(mode == BrowserFontRenderMode::NoAntialiasing) {
        cef_chromiumWandelcroftFontRenderParamsSetAntialiasingEnabled(0);
        cef_chromiumWandelcroftFontRenderParamsSetHinting(3);
        cef_chromiumWandelcroftFontRenderParamsSetSubpixelRendering(0);
    } else {
        cef_chromiumWandelcroftFontRenderParamsSetAntialiasingEnabled(1);
        cef_chromiumWandelcroftFontRenderParamsSetHinting(2);
        // The subpixel value follows from the enumerator order: Antialiasing (1) gives 0, the same
        // as without antialiasing, RGB (2) gives 1 and VBGR (5) gives 4. Reordering the enum would
        // select the wrong layout.
        cef_chromiumWandelcroftFontRenderParamsSetSubpixelRendering(value - 1);
    }
}
