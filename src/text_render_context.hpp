#pragma once

// The process-wide text rendering state of the host's interface: a Pango font
// map on FreeType at 72 dots per inch, a Pango context for "en-US" and the
// interface font "Verdana 11". Every text layout holds it.

#include <memory>

typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;
typedef struct _PangoFontDescription PangoFontDescription;

class TextRenderContext {
public:
    // The Pango objects, owned.
    struct Impl {
        PangoFontMap* fontMap = nullptr;
        PangoContext* pangoCtx = nullptr;
        PangoFontDescription* fontDesc = nullptr;

        ~Impl();
    };

    // Failing to make any of the three is fatal. Made through a shared pointer.
    TextRenderContext();
    TextRenderContext(const TextRenderContext&) = delete;
    TextRenderContext& operator=(const TextRenderContext&) = delete;

    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};
