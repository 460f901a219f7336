#include "page/font_setup.hpp"

#include <map>

#include "chromium/engine_log.hpp"

namespace engine {

namespace {

const char* const HintStyles[] = {"hintnone", "hintslight", "hintmedium", "hintfull"};
const char* const SubpixelOrders[] = {"none", "rgb", "bgr", "vrgb", "vbgr"};

// The last value of each setting.
std::map<FontRenderParam, int> lastValues(const std::vector<FontRenderSetting>& settings) {
    std::map<FontRenderParam, int> ret;
    for(const FontRenderSetting& setting : settings) {
        ret[setting.param] = setting.value;
    }
    return ret;
}

std::string boolEdit(const std::string& name, int value) {
    return "    <edit name=\"" + name + "\" mode=\"assign\"><bool>" + (value != 0 ? "true" : "false") + "</bool></edit>\n";
}

std::string constEdit(const std::string& name, const std::string& value) {
    return "    <edit name=\"" + name + "\" mode=\"assign\"><const>" + value + "</const></edit>\n";
}

// The edits of one setting; empty for a value out of range.
std::string editsFor(FontRenderParam param, int value) {
    switch(param) {
    case FontRenderParam::AntialiasingEnabled:
        return boolEdit("antialias", value);
    case FontRenderParam::Hinting:
        return value >= 0 && value <= 3 ? boolEdit("hinting", value) + constEdit("hintstyle", HintStyles[value]) : "";
    case FontRenderParam::SubpixelRendering:
        return value >= 0 && value <= 4 ? constEdit("rgba", SubpixelOrders[value]) : "";
    case FontRenderParam::AutohinterEnabled:
        return boolEdit("autohint", value);
    case FontRenderParam::UseBitmapsEnabled:
        return boolEdit("embeddedbitmap", value);
    case FontRenderParam::SubpixelPositioningEnabled:
        return "";
    }
    return "";
}

std::string xmlEscape(const std::string& text) {
    std::string ret;
    for(char c : text) {
        ret += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    }
    return ret;
}

}

std::vector<std::string> fontRenderSwitches(const std::vector<FontRenderSetting>& settings) {
    std::map<FontRenderParam, int> values = lastValues(settings);
    auto positioning = values.find(FontRenderParam::SubpixelPositioningEnabled);
    // Chromium positions glyphs at subpixels by default.
    if(positioning != values.end() && positioning->second == 0) {
        return {"--disable-font-subpixel-positioning"};
    }
    return {};
}

std::string fontConfigFile(const std::vector<FontRenderSetting>& settings, const std::string& systemConfig) {
    std::string edits;
    for(const auto& [param, value] : lastValues(settings)) {
        std::string edit = editsFor(param, value);
        if(edit.empty() && param != FontRenderParam::SubpixelPositioningEnabled) {
            ENGINE_LOG(CEF_LOG_SEVERITY_WARNING, "Ignoring the font-render value " << value << ", which is out of range");
        }
        edits += edit;
    }
    if(edits.empty()) {
        return "";
    }
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n<fontconfig>\n"
           "  <include ignore_missing=\"yes\">" + xmlEscape(systemConfig) + "</include>\n"
           "  <match target=\"font\">\n" + edits + "  </match>\n</fontconfig>\n";
}

}
