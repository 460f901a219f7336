#pragma once

// The certificate errors of one browser's requests. Chromium reports each one
// (Security.certificateError, with certificate errors overridden) and waits
// for an answer. A document asks the request handler's OnCertificateError; a
// sub-resource, and a document of an origin the handler let through before,
// follows that earlier decision without asking (as Chromium remembers a
// decision to proceed). Errors for the same address that arrive while the
// handler decides are answered together, each on the page it came from (the
// browser's page may have been opened again meanwhile).

#include <map>
#include <memory>
#include <string>

#include "cef_client.hpp"
#include "chromium/devtools_client.hpp"
#include "chromium/page_channel.hpp"

namespace engine {

class CertificateErrors {
public:
    CertificateErrors();

    // Network.requestWillBeSent, and the request's end (loadingFinished or
    // loadingFailed): which requests load documents.
    void onRequestWillBeSent(const Json& params);
    void onRequestEnded(const Json& params);

    // Security.certificateError of the browser's page, answered through the
    // page's channel: an answer that comes once the page is gone goes nowhere.
    void onCertificateError(const Json& params, CefRefPtr<CefBrowser> browser, CefRefPtr<CefRequestHandler> handler, PageChannel page);

    // The certificate error that the handler let through for the address's
    // origin; empty when none was.
    std::string continuedError(const std::string& url) const;

    struct State;
    class Decision;

private:
    bool isDocument_(const std::string& url) const;

    // Document requests by request id: their addresses.
    std::map<std::string, std::string> documents_;
    std::shared_ptr<State> state_;
};

}
