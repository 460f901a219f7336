#pragma once

// Find in page for one browser. A script in an isolated world of the main
// frame (out of the page's reach) collects the visible text, counts the
// matches, marks them with the CSS Custom Highlight API and scrolls the active
// one into view; each search is reported to the find handler as one final
// result, while its page is still the one its browser shows.

#include <functional>
#include <string>
#include <vector>

#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"
#include "page/page_browser.hpp"

namespace engine {

class PageFinder {
public:
    // Searches the page of the channel, reporting to its browser.
    PageFinder(PageBrowser& browser, PageChannel page) : browser_(browser), page_(std::move(page)) {}

    // A search of the page, whose main frame is mainFrameId, reported under
    // the identifier: a new one, or the next or previous match of the
    // current text (findNext), wrapping at the ends.
    void find(const std::string& mainFrameId, int identifier, const std::string& text, bool forward, bool matchCase, bool findNext);
    // Removes the marks; the active match becomes the page's selection, or
    // the selection is cleared.
    void stop(const std::string& mainFrameId, bool clearSelection);
    // Page session events: the world is gone with its document.
    void onEvent(const std::string& method, const Json& params);

private:
    using Call = std::function<void(const Json& result)>;

    // Runs the finder's function with arguments in the world, then done with
    // its value (null when the page could not answer).
    void call_(const std::string& mainFrameId, const std::string& function, const Json& arguments, Call done);
    void withWorld_(const std::string& mainFrameId, std::function<void(int contextId)> then);
    void onWorld_(int contextId);
    void report_(int identifier, const Json& result);

    PageBrowser& browser_;
    const PageChannel page_;
    int contextId_ = 0;
    bool creatingWorld_ = false;
    std::vector<std::function<void(int)>> waiting_;
};

}
