#pragma once

// The Chromium page target that a browser shows, with everything that belongs
// to it: when the browser's page is opened again, a new one replaces it whole.

#include <memory>
#include <string>
#include <utility>

#include "browsers/host_navigation.hpp"
#include "browsers/page_history.hpp"
#include "browsers/page_security_state.hpp"
#include "browsers/request_interception.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"
#include "frames/frame_source.hpp"
#include "page/cursor_tracker.hpp"
#include "page/page_clipboard.hpp"
#include "page/page_finder.hpp"

namespace engine {

class Browser;

struct PageTarget {
    // Its parts send through channel, the page's own (defined with Browser).
    PageTarget(Browser& browser, PageChannel channel, OwnSchemes& schemes, DownloadTracker& downloads,
               std::unique_ptr<FrameSource> frameSource);

    // Its commands, open while it is the page its browser shows.
    const PageChannel channel;
    std::string targetId;
    std::string sessionId;
    // The set-up has been answered: the page runs.
    bool setUpDone = false;
    // The address it loads once it runs.
    std::string pendingUrl;
    // The page's last Page.windowOpen, for the popup that follows it.
    Json lastWindowOpen = Json::object();
    // The size Chromium draws the page at.
    int viewWidth = 0;
    int viewHeight = 0;
    // The last picture painted, as Chromium sent it, and the view size it was
    // fitted to: no decoded copy is kept (4096x4096 pixels are 64 MiB).
    std::string lastPicture;
    int lastPictureWidth = 0;
    int lastPictureHeight = 0;
    // Whether the focused element takes text, as the page script last reported.
    bool editableFocused = false;
    std::string title;
    bool titleReported = false;
    bool isLoading = false;
    // It replaced a page ended for not responding, and stays blank: a reload
    // loads that page's address anew.
    bool replacesEndedPage = false;
    // The navigation the host started last, owed until it ends.
    HostNavigation navigation;
    // The history's flags as last reported with the loading state, and
    // whether the history's answers are followed to report new ones.
    bool reportedCanGoBack = false;
    bool reportedCanGoForward = false;
    bool followingHistory = false;
    // Whether it can go back and forward.
    const std::shared_ptr<PageHistory> history;
    // The HTTP status of the main frame's document.
    int httpStatus = 0;
    PageFinder finder;
    CursorTracker cursor;
    RequestInterception interception;
    PageSecurityState securityState;
    PageClipboard clipboard;
    // The calls of the engine's bindings that its events may carry.
    BindingCallLimit bindingCalls;
    // Where the page's frames come from, of the engine's one kind.
    const std::unique_ptr<FrameSource> frames;
};

}
