#pragma once

// Chromium's network error texts ("net::ERR_CONNECTION_REFUSED") as CEF's
// error codes.

#include <string>

#include "cef_types.hpp"

namespace engine {

// ERR_FAILED for a text that names no known error.
ErrorCode errorCodeOf(const std::string& errorText);

}
