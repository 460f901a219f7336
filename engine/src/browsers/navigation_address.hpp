#pragma once

// Addresses as Chromium reads them when it navigates, and which of them reach
// the request interception.

#include <string>

namespace engine {

// The address without leading and trailing controls and blanks, without tabs
// and line breaks, and with its scheme in lower case, as Chromium reads it.
std::string normalizedAddress(const std::string& url);

// The scheme of a normalized address; empty when it has none.
std::string addressScheme(const std::string& url);

// Whether the normalized address is http or https: Chromium follows
// redirects only to those, and the interception pauses each step.
bool isWebAddress(const std::string& url);

// Whether a navigation to the normalized address is a request that the
// interception pauses (web addresses and file): the handler is asked there.
bool isInterceptedAddress(const std::string& url);

}
