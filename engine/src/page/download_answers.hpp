#pragma once

// Which answers of documents are downloads, read from what Fetch shows of an
// answer paused at the response stage, as Chromium 156 decides it (measured
// on both binaries), and how such an answer goes on as a download.

#include <string>

#include "chromium/devtools_client.hpp"

namespace engine {

// Whether the paused answer is one that Chromium takes as a download: a
// success status with an attachment or a type that Chromium does not show,
// or any success answer to Chromium's own download requests (a link with the
// download attribute to its own site), which Network never reports.
bool isDownloadAnswer(const Json& paused);

// The file name that the answer's attachment gives, else the last segment of
// its address, else "download"; without path separators and controls.
std::string downloadFileName(const Json& paused);

// The answer's headers with an attachment in place of an inline disposition,
// so that Chromium takes the answer as a download whatever its type; null
// when the answer is an attachment already.
Json headersAsDownload(const Json& responseHeaders);

// The address without its fragment: a download's address as Chromium reports it.
std::string addressWithoutFragment(const std::string& url);

}
