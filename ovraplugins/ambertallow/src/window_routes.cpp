/*
 * Turns the HTTP paths of a window into typed routes and runs the handler for each. Control enters
 * at Window::handleHTTPRequest, which strips the window's path prefix, turns away requests to a
 * closed window and passes the remainder to dispatch_. There parseWindowRoute picks a WindowRoute,
 * and std::visit hands it to the matching handler. The parsers shorten a string_view from the
 * front as they accept pieces, and an empty optional means that the path does not have the
 * expected shape. They keep no state between calls.
 */
#include "window_routes.hpp"

#include "secrets.hpp"
#include "window.hpp"
#include "window_answers.hpp"

#include <limits>

namespace ambertallow {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isEventChar(char c) {
    return (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_' || c == '-';
}

// One visitor from several lambdas.
template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

bool hasLineBreak(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Removes text from the front of path when path begins with it.
bool skip(std::string_view& path, std::string_view text) {
    if(!path.starts_with(text)) {
        return false;
    }
    path.remove_prefix(text.size());
    return true;
}

// The number of digits at the front of text.
size_t leadingDigits(std::string_view text) {
    size_t length = 0;
    while(length < text.size() && isDigit(text[length])) {
        ++length;
    }
    return length;
}

// Removes a piece "<digits>/" from the front of path; the digits' value when
// it fits in T.
template <typename T>
std::optional<T> takeNumberPiece(std::string_view& path) {
    // A failed call leaves path untouched, because the piece is removed only after the whole
    // number has been accepted. Leading zeros are allowed, so "007/" gives 7.
    size_t length = leadingDigits(path);
    if(length == 0 || length == path.size() || path[length] != '/') {
        return std::nullopt;
    }
    T value = 0;
    for(char c : path.substr(0, length)) {
        T digit = (T)(c - '0');
        // Tested before multiplying, so that value cannot overflow. With a 32-bit int and value
        // 214748364, digit 7 gives the limit 214748364 and passes, while digit 8 gives 214748363
        // and is refused.
        if(value > (std::numeric_limits<T>::max() - digit) / 10) {
            return std::nullopt;
        }
        value = (T)(value * 10 + digit);
    }
    path.remove_prefix(length + 1);
    return value;
}

// Whether text is a list of event tokens, each of A-Z, 0-9, '_' and '-' and
// ended by a slash; the empty list included.
bool isEventList(std::string_view text) {
    // Starting as if just after a slash makes the empty list valid and a leading slash an error.
    // "A/B/" passes, "A//" fails at its second slash, and "A/B" fails at the end because its last
    // token is not closed.
    char previous = '/';
    for(char c : text) {
        if(c == '/' ? previous == '/' : !isEventChar(c)) {
            return false;
        }
        previous = c;
    }
    return previous == '/';
}

// Takes the pieces strictly from left to right, each only if the one before it was accepted.
// "3/15/1/800/600/42/A_1/" gives mainIdx 3, imgIdx 15, immediate 1, width 800, height 600,
// startEventIdx 42 and events "A_1/".
std::optional<WindowRoute> parseImageRoute(std::string_view rest) {
    route::Image image;
    std::optional<uint64_t> mainIdx = takeNumberPiece<uint64_t>(rest);
    std::optional<uint64_t> imgIdx = mainIdx ? takeNumberPiece<uint64_t>(rest) : std::nullopt;
    if(!imgIdx) {
        return std::nullopt;
    }
    // Only these exact spellings count: "01/" is refused here, though the other numbers may have
    // leading zeros.
    if(skip(rest, "0/")) {
        image.immediate = 0;
    } else if(skip(rest, "1/")) {
        image.immediate = 1;
    } else {
        return std::nullopt;
    }
    std::optional<int> width = takeNumberPiece<int>(rest);
    std::optional<int> height = width ? takeNumberPiece<int>(rest) : std::nullopt;
    std::optional<uint64_t> startEventIdx = height ? takeNumberPiece<uint64_t>(rest) : std::nullopt;
    if(!startEventIdx || !isEventList(rest)) {
        return std::nullopt;
    }
    image.mainIdx = *mainIdx;
    image.imgIdx = *imgIdx;
    image.width = *width;
    image.height = *height;
    image.startEventIdx = *startEventIdx;
    image.events = std::string(rest);
    return image;
}

std::optional<WindowRoute> parseIframeRoute(std::string_view rest) {
    std::optional<uint64_t> mainIdx = takeNumberPiece<uint64_t>(rest);
    // Then a number that only makes the address new, whatever its size.
    size_t length = leadingDigits(rest);
    // The second number is checked as digits but not converted, so its length cannot make it
    // overflow. For "7/123/" the digits end at 3 and the remainder must be exactly "/"; anything
    // after that slash refuses the path.
    if(!mainIdx || length == 0 || rest.substr(length) != "/") {
        return std::nullopt;
    }
    return route::Iframe{*mainIdx};
}

std::optional<WindowRoute> parseDownloadRoute(std::string_view rest) {
    std::optional<uint64_t> downloadIdx = takeNumberPiece<uint64_t>(rest);
    if(!downloadIdx || hasLineBreak(rest)) {
        return std::nullopt;
    }
    return route::Download{*downloadIdx};
}

std::optional<WindowRoute> parseCloseRoute(std::string_view rest) {
    std::optional<uint64_t> mainIdx = takeNumberPiece<uint64_t>(rest);
    if(!mainIdx || !rest.empty()) {
        return std::nullopt;
    }
    return route::Close{*mainIdx};
}

std::optional<WindowRoute> parseGetRoute(std::string_view rest) {
    if(rest == "/") {
        return route::MainPage{};
    }
    if(rest == "/upload/") {
        return route::UploadForm{};
    }
    if(rest == "/prev/") {
        return route::Prev{};
    }
    if(rest == "/next/") {
        return route::Next{};
    }
    // The routes from here on carry data, so they match by prefix, and skip leaves just the data
    // in rest. The address may be empty or hold slashes of its own.
    if(skip(rest, "/goto/")) {
        return route::Goto{std::string(rest)};
    }
    if(skip(rest, "/image/")) {
        return parseImageRoute(rest);
    }
    if(skip(rest, "/iframe/")) {
        return parseIframeRoute(rest);
    }
    if(skip(rest, "/download/")) {
        return parseDownloadRoute(rest);
    }
    if(skip(rest, "/close/")) {
        return parseCloseRoute(rest);
    }
    return std::nullopt;
}

}

std::optional<uint64_t> parseWindowHandlePath(std::string_view path) {
    if(!skip(path, "/")) {
        return std::nullopt;
    }
    std::optional<uint64_t> handle = takeNumberPiece<uint64_t>(path);
    if(!handle || hasLineBreak(path)) {
        return std::nullopt;
    }
    return handle;
}

std::optional<std::string_view> windowPathRest(std::string_view path, std::string_view pathPrefix) {
    // The length is tested first, so that both compared strings have the size of the prefix. The
    // result is a view into path and lives no longer than the caller's text.
    if(path.size() < pathPrefix.size()
       || !constantTimeEquals(std::string(path.substr(0, pathPrefix.size())), std::string(pathPrefix))) {
        return std::nullopt;
    }
    return path.substr(pathPrefix.size());
}

bool isWindowUploadPath(std::string_view path) {
    if(!skip(path, "/") || !takeNumberPiece<uint64_t>(path)) {
        return false;
    }
    // The first slash must end a non-empty secret and begin the exact ending. "/5/abc/upload/"
    // leaves "abc/upload/" with the slash at 3 and passes; "/5/a/b/upload/" fails, since
    // "/b/upload/" follows its first piece.
    size_t slash = path.find('/');
    return slash != 0 && slash != std::string_view::npos && path.substr(slash) == "/upload/";
}

std::optional<WindowRoute> parseWindowRoute(std::string_view method, std::string_view rest) {
    if(method == "GET") {
        return parseGetRoute(rest);
    }
    if(method == "POST" && rest == "/upload/") {
        return route::UploadPost{};
    }
    return std::nullopt;
}

void Window::handleHTTPRequest(std::shared_ptr<HTTPRequest> request) {
    REQUIRE_API_THREAD;
    // Kept in a local string because rest below is a view into it.
    std::string path = request->path();
    std::optional<std::string_view> rest = windowPathRest(path, pathPrefix_);
    // Comes before the test of closed_, so that a request without the right prefix gets the same
    // answer whether the window is open or closed.
    if(!rest) {
        sendText(*request, 403, InvalidCSRFTokenText);
        return;
    }
    if(closed_) {
        sendText(*request, 400, "ERROR: Window has been closed\n");
        return;
    }
    std::string method = request->method();
    if(!dispatch_(request, method, std::string(*rest))) {
        sendText(*request, 400, InvalidWindowRouteText);
    }
}

bool Window::dispatch_(const std::shared_ptr<HTTPRequest>& request, const std::string& method, const std::string& rest) {
    std::optional<WindowRoute> route = parseWindowRoute(method, rest);
    if(!route) {
        return false;
    }
    // The visitor must accept each alternative of WindowRoute, so a route added to the variant
    // does not compile until it has a lambda here. The result true means only that a route took
    // the request; the handler has the duty to answer it, even with an error.
    std::visit(Overloaded{
        [&](const route::MainPage&) { handleMainPageRequest_(request); },
        [&](const route::Image& image) {
            handleImageRequest_(
                request, image.mainIdx, image.imgIdx, image.immediate, image.width, image.height, image.startEventIdx,
                image.events
            );
        },
        [&](const route::Iframe& iframe) { handleIframeRequest_(request, iframe.mainIdx); },
        [&](const route::Download& download) { sendDownload_(request, download.downloadIdx); },
        [&](const route::UploadForm&) {
            sendPage(*request, writeUploadFormHTML, UploadFormHTMLArgs{programName_, pathPrefix_, csrfToken_});
        },
        [&](const route::UploadPost&) { handleUploadPost_(request); },
        [&](const route::Close& close) { handleCloseRequest_(request, close.mainIdx); },
        [&](const route::Prev&) { handlePrevRequest_(request); },
        [&](const route::Next&) { handleNextRequest_(request); },
        // The program takes addresses as UTF-8 only.
        [&](const route::Goto& target) { goto_(request, sanitizeUTF8(target.uri)); },
    }, *route);
    return true;
}


}
