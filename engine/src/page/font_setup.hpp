#pragma once

// How the font-render settings reach Chromium: subpixel positioning as a
// switch, the rest (antialiasing, hinting, subpixel order, autohinter,
// embedded bitmaps) as a fontconfig file that Chromium reads through
// FONTCONFIG_FILE, on top of the system's own configuration.

#include <string>
#include <vector>

#include "cef_font_render_params.hpp"

namespace engine {

// Chromium's switches for the settings.
std::vector<std::string> fontRenderSwitches(const std::vector<FontRenderSetting>& settings);

// The fontconfig file for the settings, including systemConfig first; empty
// when no setting concerns fontconfig.
std::string fontConfigFile(const std::vector<FontRenderSetting>& settings, const std::string& systemConfig);

}
