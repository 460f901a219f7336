#pragma once

// The HTML pages the plug-in serves to client browsers, written from their
// arguments and the script files of pages/. The writers are plain functions
// (any thread); answering with a page is for the API thread.

#include "http.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ambertallow {

// A deferred answer to the client's hidden iframe; answers the request exactly once.
using IframeAction = std::function<void(std::shared_ptr<HTTPRequest>)>;

// Argument records of the page writers. Every text is written as it is,
// without escaping: callers pass only text that is safe in its place.

struct MainHTMLArgs {
    const std::string& programName;
    const std::string& pathPrefix;
    uint64_t mainIdx;
    const std::string& nonCharKeyList;
    // The key mask as snakeOilKeyLines gives it.
    const std::string& snakeOilLines;
};

// Pages that need only the program name.
struct ProgramNameHTMLArgs {
    const std::string& programName;
};

// Pages that need the program name and a window's path prefix.
struct WindowHTMLArgs {
    const std::string& programName;
    const std::string& pathPrefix;
};

// Pages that send the browser to the path prefix + "/" + target.
struct TargetHTMLArgs {
    const std::string& programName;
    const std::string& pathPrefix;
    const std::string& target;
};

struct ClipboardHTMLArgs {
    const std::string& programName;
    // Already escaped by the caller.
    const std::string& text;
    const std::string& csrfToken;
};

struct DownloadHTMLArgs {
    const std::string& programName;
    const std::string& pathPrefix;
    uint64_t downloadIdx;
    std::string fileName;
};

struct UploadFormHTMLArgs {
    const std::string& programName;
    const std::string& pathPrefix;
    const std::string& csrfToken;
};

// The client page and the pages of the history steps (redirect, forward to
// next, delayed reload, back then reload, history forward) load themselves
// again when the browser shows them from its back-forward cache.

// The client page of a window.
void writeMainHTML(std::ostream& out, const MainHTMLArgs& args);
// Opens "/clipboard/" in a new 400 by 300 window.
void writeClipboardOpenerHTML(std::ostream& out, const ProgramNameHTMLArgs& args);
// The clipboard page with its set and get forms.
void writeClipboardHTML(std::ostream& out, const ClipboardHTMLArgs& args);
// Sends the browser to the download URL.
void writeDownloadHTML(std::ostream& out, const DownloadHTMLArgs& args);
// Opens the window's upload dialog in a new 350 by 120 window.
void writeUploadOpenerHTML(std::ostream& out, const WindowHTMLArgs& args);
// The upload dialog with its upload and cancel forms.
void writeUploadFormHTML(std::ostream& out, const UploadFormHTMLArgs& args);
// "Upload complete.", then the dialog closes itself.
void writeUploadCompleteHTML(std::ostream& out, const ProgramNameHTMLArgs& args);
// "Upload canceled.", then the dialog closes itself.
void writeUploadCanceledHTML(std::ostream& out, const ProgramNameHTMLArgs& args);
// Opens the popup's prefix + "/" + target in a new browser window.
void writePopupOpenerHTML(std::ostream& out, const TargetHTMLArgs& args);
// Sends the browser to the prefix + "/" + target.
void writeRedirectHTML(std::ostream& out, const TargetHTMLArgs& args);
// At once sends the browser to the prefix + "/next/".
void writeForwardToNextHTML(std::ostream& out, const WindowHTMLArgs& args);
// After 100 ms sends the browser to the prefix + "/".
void writeDelayedReloadHTML(std::ostream& out, const WindowHTMLArgs& args);
// After 100 ms goes back in history, however long that takes; with no entry
// to go back to, loads the prefix + "/" in place of this page instead.
void writeBackThenReloadHTML(std::ostream& out, const WindowHTMLArgs& args);
// After 100 ms goes forward in history.
void writeHistoryForwardHTML(std::ostream& out, const ProgramNameHTMLArgs& args);

// The key mask as the page's pushSnakeOil lines, 30 numbers a line.
std::string snakeOilKeyLines(const std::vector<int>& key);

// The text with &, <, >, " and ' replaced by entities that HTML 4 knows
// (the apostrophe as &#39;).
std::string escapeHTML(const std::string& text);

inline constexpr const char* HTMLContentType = "text/html; charset=UTF-8";

// The whole page as text.
template <typename Args>
std::string renderHTML(void (*writer)(std::ostream&, const Args&), const Args& args) {
    std::stringstream page;
    writer(page, args);
    return page.str();
}

// Renders the whole page, then answers with it as HTMLContentType.
template <typename Args>
void sendHTMLResponse(
    HTTPRequest& request,
    int status,
    void (*writer)(std::ostream&, const Args&),
    const Args& args,
    bool noCache,
    HTTPHeaders extraHeaders
) {
    auto body = std::make_shared<const std::string>(renderHTML(writer, args));
    uint64_t length = body->size();
    request.sendResponse(
        status,
        HTMLContentType,
        length,
        [body](std::ostream& out) { out.write(body->data(), (std::streamsize)body->size()); },
        noCache,
        std::move(extraHeaders)
    );
}

}
