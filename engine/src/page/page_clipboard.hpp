#pragma once

// One page's side of the clipboard shared by the host and Chromium: the
// page's copies and cuts are reported (from an isolated world, so that a page
// cannot pose as one) and become the host's clipboard text; before a paste
// into the page, the host's newer text is put on Chromium's clipboard through
// the page, ahead of the paste's key.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chromium/devtools_client.hpp"

namespace engine {

using PageSend = std::function<void(const std::string& method, Json params, DevToolsClient::Reply onReply)>;

class PageClipboard {
public:
    // Adds the copy reporting to a page session that is being set up.
    void setUp(const PageSend& send);
    // Events of the page session; true for a report of a copy, which is taken here.
    bool onEvent(const std::string& method, const Json& params, const std::string& mainFrameId);
    // A copy or cut in the page follows: Chromium's clipboard is about to
    // hold the page's text, newer than the host's.
    void beforeCopy();
    // A paste into the page follows.
    void beforePaste(const PageSend& send, const std::string& mainFrameId);
    // Runs the action (a key for the page) at once, or once the host's text
    // is on Chromium's clipboard: the page handles its keys before the
    // protocol's scripts (measured), so the paste would find the old text.
    void whenWritten(std::function<void()> action);

private:
    // The copy world's context in the main frame's document; 0 while unknown.
    int contextId_ = 0;
    // The host's clipboard text written through this page last.
    uint64_t written_ = 0;
    bool writing_ = false;
    std::vector<std::function<void()>> held_;
};

// The host's clipboard text, when the newest text is the host's, with a
// number that grows with every copy of the host.
struct HostClipboardText {
    uint64_t generation;
    std::string text;
};
std::optional<HostClipboardText> hostClipboardText();

// A page copied text.
void setClipboardTextFromPage(const std::string& text);
// A page is copying; its text follows.
void clipboardTakenByPage();

}
