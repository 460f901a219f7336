#pragma once

// The font rendering of page text. The settings are recorded here and take
// effect when the browser is started.

#include <vector>

extern "C" {

// 0 or 1.
void cef_chromiumWandelcroftFontRenderParamsSetAntialiasingEnabled(int enabled);
// 0 none, 1 slight, 2 medium, 3 full.
void cef_chromiumWandelcroftFontRenderParamsSetHinting(int hinting);
// 0 none, 1 RGB, 2 BGR, 3 vertical RGB, 4 vertical BGR.
void cef_chromiumWandelcroftFontRenderParamsSetSubpixelRendering(int subpixelRendering);
// 0 or 1.
void cef_chromiumWandelcroftFontRenderParamsSetSubpixelPositioningEnabled(int enabled);
// 0 or 1.
void cef_chromiumWandelcroftFontRenderParamsSetAutohinterEnabled(int enabled);
// 0 or 1.
void cef_chromiumWandelcroftFontRenderParamsSetUseBitmapsEnabled(int enabled);

}

namespace engine {

enum class FontRenderParam {
    AntialiasingEnabled,
    Hinting,
    SubpixelRendering,
    SubpixelPositioningEnabled,
    AutohinterEnabled,
    UseBitmapsEnabled,
};

struct FontRenderSetting {
    FontRenderParam param;
    int value;

    bool operator==(const FontRenderSetting&) const = default;
};

// Every setting made so far, in the order made; a later one of the same
// parameter overrides an earlier one.
std::vector<FontRenderSetting> fontRenderSettings();

}
