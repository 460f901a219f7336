#pragma once

// The security state of the page a browser shows, derived from what every
// Chromium binary sends: the main document's response (its connection's TLS
// details), the certificate error that the handler let through for its
// origin, and the mixed content among the page's requests. Kept, so that the
// host reads it without a round trip.

#include <string>

#include "cef_navigation_entry.hpp"
#include "chromium/devtools_client.hpp"

namespace engine {

// The certificate status bit of a network error name ("net::ERR_CERT_..." or
// "ERR_CERT_..."); none for anything else.
cef_cert_status_t certStatusOfError(const std::string& errorName);

// CEF's content status for a request's mixed-content type.
cef_ssl_content_status_t contentStatusOfMixedContent(const std::string& mixedContentType);

class PageSecurityState {
public:
    // Network.responseReceived of a main-frame document, with the certificate
    // error continued for its origin (empty: none).
    void onDocumentResponse(const Json& params, const std::string& certificateError);
    // The main frame committed the page of this loader: its state is that of
    // its response, not secure when none came (yet).
    void onNavigated(const std::string& loaderId);
    // Network.requestWillBeSent: a request of the page shown may be mixed content.
    void onRequest(const Json& params);

    // The entry of the page at url; null when no page is shown.
    CefRefPtr<CefNavigationEntry> visibleEntry(const std::string& url) const;

private:
    struct Connection {
        std::string loaderId;
        bool secure = false;
        cef_cert_status_t certStatus = CERT_STATUS_NONE;
    };

    // The last main-document response, and the committed page's.
    Connection response_;
    Connection page_;
    int contentStatus_ = SSL_CONTENT_NORMAL_CONTENT;
};

}
