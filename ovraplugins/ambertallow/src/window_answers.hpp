#pragma once

// The plain answers of the windows and the window manager to a client: a
// text or a page, neither to be cached. API thread, as the requests they
// answer; the texts any thread.

#include "http.hpp"
#include "pages.hpp"

#include <ostream>
#include <string>
#include <utility>

namespace ambertallow {

// Answers that the upload gate gives as well, before a body is read.
inline const std::string ShuttingDownText = "ERROR: Service is shutting down\n";
inline const std::string InvalidWindowHandleText = "ERROR: Invalid window handle\n";
inline const std::string InvalidCSRFTokenText = "ERROR: Invalid CSRF token\n";
inline const std::string InvalidWindowRouteText = "ERROR: Invalid request URI or method";

inline void sendText(HTTPRequest& request, int status, std::string text) {
    request.sendTextResponse(status, std::move(text), true, {});
}

// Status 200 with the rendered page.
template <typename Args>
void sendPage(HTTPRequest& request, void (*writer)(std::ostream&, const Args&), const Args& args) {
    sendHTMLResponse(request, 200, writer, args, true, {});
}

}
