#pragma once

// The security state of the page a browser shows, kept from the Security
// domain's events so that the host reads it without a round trip.

#include <string>

#include "cef_navigation_entry.hpp"
#include "chromium/devtools_client.hpp"

namespace engine {

// CEF's certificate status bits for a certificate security state of the
// protocol: the network error it names and its signature flags.
cef_cert_status_t certStatusOf(const Json& certificateSecurityState);

// The certificate status bit of a network error name ("net::ERR_CERT_..." or
// "ERR_CERT_..."); none for anything else.
cef_cert_status_t certStatusOfError(const std::string& errorName);

// CEF's content status for the issue ids of a visible security state.
cef_ssl_content_status_t contentStatusOf(const Json& securityStateIssueIds);

class SecurityStatus {
public:
    // The main frame committed a new page: its state is unknown (not secure)
    // until Chromium reports it.
    void onNavigated() { secure_ = false; }
    // Security.visibleSecurityStateChanged.
    void onVisibleSecurityStateChanged(const Json& params);

    // The entry of the page at url; null when no page is shown.
    CefRefPtr<CefNavigationEntry> visibleEntry(const std::string& url) const;

private:
    bool secure_ = false;
    cef_cert_status_t certStatus_ = CERT_STATUS_NONE;
    cef_ssl_content_status_t contentStatus_ = SSL_CONTENT_NORMAL_CONTENT;
};

}
