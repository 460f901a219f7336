#pragma once

// Tells the request handler of every request of a browser
// (GetResourceRequestHandler), on the IO thread.

#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"
#include "scheme/io_thread.hpp"

namespace engine {

// Network.requestWillBeSent of the browser's page; frame is the request's frame.
void reportResourceRequest(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                           CefRefPtr<CefRequestHandler> handler, IoThread& ioThread);

}
