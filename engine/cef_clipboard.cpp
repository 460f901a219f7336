/*
 * Keeps the process's clipboard text in one string behind a mutex; each paste hands out its own
 * malloc'ed copy, which the free function releases.
 */
#include "cef_clipboard.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

std::mutex clipboardMutex;
std::string clipboardText;

}

void cef_chromiumWandelcroftClipboardCopy(const char* text) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    clipboardText = text != nullptr ? text : "";
}

char* cef_chromiumWandelcroftClipboardPaste() {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    char* result = static_cast<char*>(malloc(clipboardText.size() + 1));
    if(result == nullptr) {
        abort();
    }
    // Copies the terminator too, so an empty clipboard pastes as "".
    memcpy(result, clipboardText.c_str(), clipboardText.size() + 1);
    return result;
}

void cef_chromiumWandelcroftClipboardFreePasteResult(char* result) {
    free(result);
}
