#pragma once

// One page's side of the clipboard shared by the host and every Chromium
// process: the page's copies and cuts are reported (from an isolated world, so
// that a page cannot pose as one) and become the host's clipboard text; before
// a paste into the page, a newer text that its Chromium process does not have
// (the host's, or a page's in another process) is put on that process's
// clipboard through the page, ahead of the paste's key.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "page/isolated_script.hpp"

namespace engine {

class PageClipboard {
public:
    explicit PageClipboard(PageChannel page) : page_(std::move(page)) {}

    // Adds the copy reporting to a page session that is being set up, in
    // the Chromium process of that run (see ChromiumInstance::run).
    void setUp(uint64_t chromiumRun);
    // A frame of the page has a new document.
    void onNewDocument(const std::string& frameId);
    // Events of the page session; true for a report of a copy, which is taken here.
    bool onEvent(const std::string& method, const Json& params);
    // A copy or cut in the page follows: Chromium's clipboard is about to
    // hold the page's text, newer than the host's.
    void beforeCopy();
    // A paste into the page follows.
    void beforePaste(const std::string& mainFrameId);
    // Runs the action (a key for the page) at once, or once the host's text
    // is on Chromium's clipboard: the page handles its keys before the
    // protocol's scripts (measured), so the paste would find the old text.
    void whenWritten(std::function<void()> action);

private:
    const PageChannel page_;
    uint64_t chromiumRun_ = 0;
    // The clipboard text written through this page last.
    uint64_t written_ = 0;
    bool writing_ = false;
    std::vector<std::function<void()>> held_;
};

// The clipboard's newest text, with a number that grows with every text the
// host or a page copies; none when the newest text is already on the
// clipboard of the Chromium process of that run.
struct ClipboardText {
    uint64_t generation;
    std::string text;
};
std::optional<ClipboardText> clipboardTextMissingIn(uint64_t chromiumRun);

// A page in the Chromium process of that run copied text.
void setClipboardTextFromPage(uint64_t chromiumRun, const std::string& text);
// A page in the Chromium process of that run is copying; its text follows.
void clipboardTakenByPage(uint64_t chromiumRun);

}
