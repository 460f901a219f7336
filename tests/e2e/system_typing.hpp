#pragma once

// Keys as the user types them into the plug-in's page: text, the host's
// Ctrl hotkeys, and addresses entered in the control bar.

#include "chromium_client.hpp"

#include <string>

namespace e2e {

void typeText(BrowserPage& page, const std::string& text);

void pressEnter(BrowserPage& page);

// Ctrl with a lower-case letter.
void pressWithControl(BrowserPage& page, char letter);

// Ctrl+L, the address, Enter.
void enterAddress(BrowserPage& page, const std::string& address);

}
