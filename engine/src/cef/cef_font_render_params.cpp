/*
 * Records the font rendering settings that the host makes through the C functions, as a list of
 * parameter and value pairs that the engine reads with fontRenderSettings. A mutex guards the
 * list, so setters and readers may run on different threads.
 */
#include "cef_font_render_params.hpp"

#include <mutex>

namespace {

std::mutex settingsMutex;
std::vector<engine::FontRenderSetting> settings;

void record(engine::FontRenderParam param, int value) {
    std::lock_guard<std::mutex> lock(settingsMutex);
    // Appended, never replaced: hinting set to 1 and then 2 leaves both entries, in call order.
    settings.push_back({param, value});
}

}

void cef_chromiumWandelcroftFontRenderParamsSetAntialiasingEnabled(int enabled) {
    record(engine::FontRenderParam::AntialiasingEnabled, enabled);
}

void cef_chromiumWandelcroftFontRenderParamsSetHinting(int hinting) {
    record(engine::FontRenderParam::Hinting, hinting);
}

void cef_chromiumWandelcroftFontRenderParamsSetSubpixelRendering(int subpixelRendering) {
    record(engine::FontRenderParam::SubpixelRendering, subpixelRendering);
}

void cef_chromiumWandelcroftFontRenderParamsSetSubpixelPositioningEnabled(int enabled) {
    record(engine::FontRenderParam::SubpixelPositioningEnabled, enabled);
}

void cef_chromiumWandelcroftFontRenderParamsSetAutohinterEnabled(int enabled) {
    record(engine::FontRenderParam::AutohinterEnabled, enabled);
}

void cef_chromiumWandelcroftFontRenderParamsSetUseBitmapsEnabled(int enabled) {
    record(engine::FontRenderParam::UseBitmapsEnabled, enabled);
}

namespace engine {

std::vector<FontRenderSetting> fontRenderSettings() {
    // The lock covers the copying; settings made afterwards do not appear in the returned list.
    std::lock_guard<std::mutex> lock(settingsMutex);
    return settings;
}

}
