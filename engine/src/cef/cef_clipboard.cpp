#include "cef_clipboard.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "page/page_clipboard.hpp"

namespace {

std::mutex clipboardMutex;
std::string clipboardText;
// Counts the host's copies; the text is the host's while hostsText is set.
uint64_t hostGeneration = 0;
bool hostsText = false;

}

void cef_chromiumWandelcroftClipboardCopy(const char* text) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    clipboardText = text != nullptr ? text : "";
    ++hostGeneration;
    hostsText = true;
}

char* cef_chromiumWandelcroftClipboardPaste() {
    std::lock_guard<std::mutex> lock(clipboardMutex);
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

std::optional<HostClipboardText> hostClipboardText() {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    if(!hostsText) {
        return std::nullopt;
    }
    return HostClipboardText{hostGeneration, clipboardText};
}

void clipboardTakenByPage() {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    hostsText = false;
}

void setClipboardTextFromPage(const std::string& text) {
    std::lock_guard<std::mutex> lock(clipboardMutex);
    clipboardText = text;
    hostsText = false;
}

}
