/*
 * Builds the Pango objects from which the interface's text is laid out and frees them with their
 * holder. The constructor makes the font map first, since the context is created from it, and
 * stores each object as soon as it exists. The hinting interpreter is chosen through an
 * environment variable that is changed only during construction, the other rendering settings
 * through a callback on font patterns.
 */
#include "text_render_context.hpp"

#include <optional>
#include <string>

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>
#include <pango/pangoft2.h>

#include "common.hpp"
#include "platform.hpp"

namespace {

const char freeTypePropertiesName[] = "FREETYPE_PROPERTIES";

// Makes the FreeType instance that the font map starts hint with the
// version-35 TrueType interpreter, and restores the variable afterwards.
class FreeTypePropertiesGuard {
public:
    FreeTypePropertiesGuard() {
        // An unset variable and an empty one are told apart, so the destructor can put back what
        // was there.
        std::optional<std::string> old = platform::getEnvironmentVariable(freeTypePropertiesName);
        hasOldValue_ = old.has_value();
        oldValue_ = old.value_or("");
        REQUIRE(platform::setEnvironmentVariable(freeTypePropertiesName, "truetype:interpreter-version=35"));
    }

    ~FreeTypePropertiesGuard() {
        if(hasOldValue_) {
            REQUIRE(platform::setEnvironmentVariable(freeTypePropertiesName, oldValue_));
        } else {
            platform::unsetEnvironmentVariable(freeTypePropertiesName);
        }
    }

    FreeTypePropertiesGuard(const FreeTypePropertiesGuard&) = delete;
    FreeTypePropertiesGuard& operator=(const FreeTypePropertiesGuard&) = delete;

private:
    bool hasOldValue_;
    std::string oldValue_;
};

// Hinted with the fonts' own instructions, rasterised without anti-aliasing.
void setFontconfigDefaults(FcPattern* pattern, gpointer) {
    FcValue value;
    value.type = FcTypeBool;
    value.u.b = FcFalse;
    // The last argument, FcFalse, puts the value ahead of those already in the pattern, so it wins
    // over them.
    FcPatternAdd(pattern, FC_ANTIALIAS, value, FcFalse);
    FcPatternAdd(pattern, FC_AUTOHINT, value, FcFalse);
    value.u.b = FcTrue;
    FcPatternAdd(pattern, FC_HINTING, value, FcFalse);
}

void ignoreDestroy(gpointer) {}

}

// Frees in reverse order of creation and skips what was not made.
TextRenderContext::Impl::~Impl() {
    if(fontDesc != nullptr) {
        pango_font_description_free(fontDesc);
    }
    if(pangoCtx != nullptr) {
        g_object_unref(pangoCtx);
    }
    if(fontMap != nullptr) {
        g_object_unref(fontMap);
    }
}

TextRenderContext::TextRenderContext() : impl_(std::make_unique<Impl>()) {
    // Must come before the font map, because FreeType reads the variable when its library starts.
    FreeTypePropertiesGuard guard;
    PangoFontMap* fontMap = pango_ft2_font_map_new();
    REQUIRE(fontMap != nullptr);
    impl_->fontMap = fontMap;
    pango_fc_font_map_set_default_substitute(PANGO_FC_FONT_MAP(fontMap), setFontconfigDefaults, nullptr, ignoreDestroy);
    // At 72 dots per inch one point is one pixel, so size 11 means 11 pixels.
    pango_ft2_font_map_set_resolution(PANGO_FT2_FONT_MAP(fontMap), 72.0, 72.0);
    PangoContext* pangoCtx = pango_font_map_create_context(fontMap);
    REQUIRE(pangoCtx != nullptr);
    impl_->pangoCtx = pangoCtx;
    pango_context_set_base_dir(pangoCtx, PANGO_DIRECTION_LTR);
    pango_context_set_language(pangoCtx, pango_language_from_string("en-US"));
    PangoFontDescription* fontDesc = pango_font_description_from_string("Verdana 11");
    REQUIRE(fontDesc != nullptr);
    impl_->fontDesc = fontDesc;
}
