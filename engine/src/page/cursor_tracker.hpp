#pragma once

// The mouse cursor of one browser. A script in an isolated world of every
// frame resolves the cursor under the pointer after each mouse move (the
// page's cursor property; "auto" becomes the I-beam over text and editable
// fields) and reports changes through a binding of that world; the display
// handler hears of each change once.

#include <string>

#include "cef_types.hpp"
#include "chromium/page_channel.hpp"
#include "page/isolated_script.hpp"
#include "page/page_browser.hpp"

namespace engine {

class CursorTracker {
public:
    CursorTracker(PageBrowser& browser, PageChannel page) : browser_(browser), page_(std::move(page)) {}

    // Installs the script and its binding; before the page runs.
    void setUp();
    // A frame of the page has a new document.
    void onNewDocument(const std::string& frameId);
    void onEvent(const std::string& method, const Json& params);

private:
    PageBrowser& browser_;
    const PageChannel page_;
    cef_cursor_type_t current_ = CT_POINTER;
};

}
