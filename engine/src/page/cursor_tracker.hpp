#pragma once

// The mouse cursor of one browser. A script in an isolated world of every
// frame resolves the cursor under the pointer after each mouse move (the
// page's cursor property; "auto" becomes the I-beam over text and editable
// fields) and reports changes through a binding of that world; the display
// handler hears of each change once.

#include <string>

#include "cef_types.hpp"
#include "page/isolated_script.hpp"

namespace engine {

class Browser;

class CursorTracker {
public:
    explicit CursorTracker(Browser& browser) : browser_(browser) {}

    // Installs the script and its binding; before the page runs.
    void setUp(const PageSend& send);
    // A frame of the page has a new document.
    void onNewDocument(const PageSend& send, const std::string& frameId);
    void onEvent(const std::string& method, const Json& params);

private:
    Browser& browser_;
    cef_cursor_type_t current_ = CT_POINTER;
};

}
