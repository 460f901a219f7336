#pragma once

// The browser that shows a page, as the page's parts see it: what they
// report to. Their commands go through the page's own channel
// (chromium/page_channel.hpp), never through the browser, which may show
// another page by the time they answer. UI thread only.

#include "cef_browser.hpp"
#include "cef_client.hpp"

namespace engine {

class PageBrowser : public CefBrowser {
public:
    // Its client; null once the browser has closed.
    virtual CefRefPtr<CefClient> client() const = 0;
    virtual bool isOpen() const = 0;
    // How many view pixels a CSS pixel of the page takes.
    virtual double zoomFactor() const = 0;
};

}
