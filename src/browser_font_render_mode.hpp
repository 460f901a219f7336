#pragma once

// The font rendering of the pages that the browser draws, chosen by the
// browser-font-render-mode option and applied once before the browser starts.

#include <optional>
#include <string>
#include <utility>

enum class BrowserFontRenderMode : int {
    NoAntialiasing = 0,
    Antialiasing = 1,
    AntialiasingSubpixelRGB = 2,
    AntialiasingSubpixelBGR = 3,
    AntialiasingSubpixelVRGB = 4,
    AntialiasingSubpixelVBGR = 5,
    System = 6,
};

// Every mode with its option value, in the order parsing and printing walk them.
extern const std::pair<BrowserFontRenderMode, const char*> browserFontRenderModeNames[7];

// The mode named by the text, in any letter case.
std::optional<BrowserFontRenderMode> parseBrowserFontRenderMode(const std::string& str);

// The mode's option value; a value that is no mode is fatal.
std::string browserFontRenderModeToString(BrowserFontRenderMode mode);

// The help sentence that lists the modes.
std::string browserFontRenderModeHelpText();

// Hands the mode's settings to the browser engine.
void setBrowserFontRenderMode(BrowserFontRenderMode mode);
