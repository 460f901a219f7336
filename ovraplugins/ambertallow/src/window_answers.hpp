// The window's plain answers to its client: a text or a page, neither to be
// cached. API thread, as the requests they answer.
#pragma once

#include "http.hpp"
#include "pages.hpp"

#include <ostream>
#include <string>
#include <utility>

namespace ambertallow {

inline void sendText(HTTPRequest& request, int status, std::string text) {
    request.sendTextResponse(status, std::move(text), true, {});
}

// Status 200 with the rendered page.
template <typename Args>
void sendPage(HTTPRequest& request, void (*writer)(std::ostream&, const Args&), const Args& args) {
    sendHTMLResponse(request, 200, writer, args, true, {});
}

}
