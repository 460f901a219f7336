#pragma once

// Keeps a web page away from the own scheme's addresses: one browser's
// requests for them are let through only when the host started the
// navigation (loading an address, history, reload) or when they come from a
// page of the scheme itself. Used on the UI thread.

#include <string>

#include "chromium/devtools_client.hpp"
#include "scheme/own_schemes.hpp"

namespace engine {

class SchemeGate {
public:
    // The host navigates the main frame to engineUrl (the address Chromium loads).
    void hostNavigates(const OwnSchemes& schemes, const std::string& engineUrl);
    // Whether the paused request (Fetch.requestPaused parameters) of a
    // reserved address may be served. shownUrl is the main frame's address.
    bool admits(const OwnSchemes& schemes, const Json& paused, bool mainFrame, const std::string& shownUrl);

private:
    // The reserved address (without fragment) of the host's pending navigation.
    std::string hostNavigation_;
};

}
