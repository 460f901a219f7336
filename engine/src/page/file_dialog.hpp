#pragma once

// A page's file chooser, intercepted: the client's dialog handler answers it,
// and the files it chooses go into the page's file input, which then sees
// them as the user's choice. Without a handler, or when the handler declines,
// the choice is cancelled.

#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

// Page.fileChooserOpened of the browser's page, whose chosen files go through its channel.
void openFileDialog(CefRefPtr<CefBrowser> browser, CefRefPtr<CefClient> client, PageChannel page, const Json& params);

}
