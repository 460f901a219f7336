/*
 * Keeps one clipboard text shared by the host and the Chromium runs, with one mutex guarding the
 * text, its generation and its holder. A run asks clipboardTextMissingIn whether it lacks the
 * newest text; copies by the host or a page change the answer.
 */
#include "cef_clipboard.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "page/page_clipboard.hpp"

namespace {

std::mutex clipboardMutex;
std::string clipboardText;
// Counts the copies of the host and the pages.
uint64_t generation = 0;
// The Chromium run whose own clipboard has the newest text; 0 for the host's text.
uint64_t holder = 0;

}

void cef_chromiumWandelcroftClipboardCopy(const char* text) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    clipboardText = text != nullptr ? text : "";
    ++generation;
    holder = 0;
}

char* cef_chromiumWandelcroftClipboardPaste() {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    // The caller owns this copy and returns it through the free function below, so later clipboard
    // changes cannot touch it.
    char* result = static_cast<char*>(malloc(clipboardText.size() + 1));
    if(result == nullptr) {
        abort();
    }
    memcpy(result, clipboardText.c_str(), clipboardText.size() + 1);
    return result;
}

void cef_chromiumWandelcroftClipboardFreePasteResult(char* result) {
    free(result);
}

namespace engine {

std::optional<ClipboardText> clipboardTextMissingIn(uint64_t chromiumRun) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    // After run 7 copies, run 7 gets nothing here, while run 8 gets the stored text.
    if(holder == chromiumRun) {
        return std::nullopt;
    }
    return ClipboardText{generation, clipboardText};
}

void clipboardTakenByPage(uint64_t chromiumRun) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    // Only the holder changes: text and generation stay as they were until
    // setClipboardTextFromPage brings the new text.
    holder = chromiumRun;
}

void setClipboardTextFromPage(uint64_t chromiumRun, const std::string& text) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    clipboardText = text;
    ++generation;
    holder = chromiumRun;
}

}
