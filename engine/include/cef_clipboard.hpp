#pragma once

// The engine's clipboard text, shared with the pages' clipboard (see
// page_clipboard.hpp); callable from any thread.

extern "C" {

// Puts a copy of the NUL-terminated UTF-8 text on the clipboard.
void cef_chromiumWandelcroftClipboardCopy(const char* text);

// The clipboard's text as a NUL-terminated UTF-8 copy, never null (empty when
// the clipboard holds no text). Free it with
// cef_chromiumWandelcroftClipboardFreePasteResult.
char* cef_chromiumWandelcroftClipboardPaste();

void cef_chromiumWandelcroftClipboardFreePasteResult(char* result);

}
