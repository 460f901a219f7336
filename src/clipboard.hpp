#pragma once

// The system clipboard's text, through the browser engine. UI thread only.

#include <string>

void copyTextToClipboard(const std::string& text);

// The clipboard's text up to its first NUL; empty when it holds no text.
std::string pasteFromClipboard();
