/*
 * Passes text to and from the engine's clipboard functions; a pasted buffer is copied into a
 * string before it is freed.
 */
#include "clipboard.hpp"

#include "cef_clipboard.hpp"
#include "common.hpp"

void copyTextToClipboard(const std::string& text) {
    cef_chromiumWandelcroftClipboardCopy(text.c_str());
}

std::string pasteFromClipboard() {
    char* buf = cef_chromiumWandelcroftClipboardPaste();
    REQUIRE(buf != nullptr);
    std::string ret(buf);
    cef_chromiumWandelcroftClipboardFreePasteResult(buf);
    return ret;
}
