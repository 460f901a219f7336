/*
 * Joins two events that may come in either order, a main document's response and its commit, by
 * their loader id. The last response waits in response_ until its page commits, and page_
 * describes what is shown. Mixed content adds up in contentStatus_ from the shown page's requests
 * until the next commit. visibleEntry packs these into objects that the host can keep.
 */
#include "browsers/page_security_state.hpp"

#include <map>

namespace engine {

namespace {

class SSLStatus : public CefSSLStatus {
public:
    SSLStatus(cef_cert_status_t certStatus, cef_ssl_content_status_t contentStatus)
        : certStatus_(certStatus), contentStatus_(contentStatus) {}

    // Constant, because visibleEntry makes this object only for a page that came over TLS.
    bool IsSecureConnection() override { return true; }
    cef_cert_status_t GetCertStatus() override { return certStatus_; }
    cef_ssl_content_status_t GetContentStatus() override { return contentStatus_; }

private:
    const cef_cert_status_t certStatus_;
    const cef_ssl_content_status_t contentStatus_;

    IMPLEMENT_REFCOUNTING(SSLStatus);
};

class NavigationEntry : public CefNavigationEntry {
public:
    NavigationEntry(std::string url, CefRefPtr<CefSSLStatus> sslStatus) : url_(std::move(url)), sslStatus_(std::move(sslStatus)) {}

    bool IsValid() override { return true; }
    CefString GetURL() override { return url_; }
    CefRefPtr<CefSSLStatus> GetSSLStatus() override { return sslStatus_; }

private:
    const std::string url_;
    const CefRefPtr<CefSSLStatus> sslStatus_;

    IMPLEMENT_REFCOUNTING(NavigationEntry);
};

}

cef_cert_status_t certStatusOfError(const std::string& errorName) {
    static const std::map<std::string, cef_cert_status_t> bits = {
        {"ERR_CERT_COMMON_NAME_INVALID", CERT_STATUS_COMMON_NAME_INVALID},
        {"ERR_CERT_DATE_INVALID", CERT_STATUS_DATE_INVALID},
        {"ERR_CERT_AUTHORITY_INVALID", CERT_STATUS_AUTHORITY_INVALID},
        {"ERR_CERT_NO_REVOCATION_MECHANISM", CERT_STATUS_NO_REVOCATION_MECHANISM},
        {"ERR_CERT_UNABLE_TO_CHECK_REVOCATION", CERT_STATUS_UNABLE_TO_CHECK_REVOCATION},
        {"ERR_CERT_REVOKED", CERT_STATUS_REVOKED},
        {"ERR_CERT_INVALID", CERT_STATUS_INVALID},
        {"ERR_CERT_CONTAINS_ERRORS", CERT_STATUS_INVALID},
        {"ERR_CERT_WEAK_SIGNATURE_ALGORITHM", CERT_STATUS_WEAK_SIGNATURE_ALGORITHM},
        {"ERR_CERT_NON_UNIQUE_NAME", CERT_STATUS_NON_UNIQUE_NAME},
        {"ERR_CERT_WEAK_KEY", CERT_STATUS_WEAK_KEY},
        {"ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN", CERT_STATUS_PINNED_KEY_MISSING},
        {"ERR_CERT_NAME_CONSTRAINT_VIOLATION", CERT_STATUS_NAME_CONSTRAINT_VIOLATION},
        {"ERR_CERT_VALIDITY_TOO_LONG", CERT_STATUS_VALIDITY_TOO_LONG},
        {"ERR_CERTIFICATE_TRANSPARENCY_REQUIRED", CERT_STATUS_CT_COMPLIANCE_FAILED},
    };
    // Both spellings lead to one key: "net::ERR_CERT_REVOKED" loses its first 5 characters and is
    // looked up as "ERR_CERT_REVOKED".
    std::string name = errorName.rfind("net::", 0) == 0 ? errorName.substr(5) : errorName;
    auto bit = bits.find(name);
    if(bit != bits.end()) {
        return bit->second;
    }
    // An error of a kind without a bit of its own still marks the certificate invalid.
    return name.rfind("ERR_CERT_", 0) == 0 ? CERT_STATUS_INVALID : CERT_STATUS_NONE;
}

cef_ssl_content_status_t contentStatusOfMixedContent(const std::string& mixedContentType) {
    // Blockable content that was let through runs (scripts, frames); the rest is only shown (images, media).
    if(mixedContentType == "blockable") {
        return SSL_CONTENT_RAN_INSECURE_CONTENT;
    }
    // A missing or unknown type falls through to normal content, which adds no flag.
    return mixedContentType == "optionally-blockable" ? SSL_CONTENT_DISPLAYED_INSECURE_CONTENT : SSL_CONTENT_NORMAL_CONTENT;
}

void PageSecurityState::onDocumentResponse(const Json& params, const std::string& certificateError) {
    const Json& response = params.at("response");
    response_.loaderId = params.value("loaderId", "");
    // Only answers that came over TLS carry its details.
    response_.secure = response.contains("securityDetails") && response.at("securityDetails").is_object();
    // A continued error counts only for an answer with TLS details, so a plain one never carries a
    // certificate status.
    response_.certStatus = response_.secure ? certStatusOfError(certificateError) : CERT_STATUS_NONE;
    // The page may have committed before its answer was reported.
    if(page_.loaderId == response_.loaderId) {
        // Fills in the connection that onNavigated left as not secure. contentStatus_ stays as it
        // is, since mixed content may already have been seen since the commit.
        page_ = response_;
    }
}

void PageSecurityState::onNavigated(const std::string& loaderId) {
    // Without a matching response the page starts as not secure, but its loader id is kept:
    // onDocumentResponse needs it to recognise a late answer, and onRequest to recognise the
    // page's requests.
    page_ = response_.loaderId == loaderId ? response_ : Connection{loaderId};
    // The flags belong to the page before; kept, they would mark the new one with its mixed
    // content.
    contentStatus_ = SSL_CONTENT_NORMAL_CONTENT;
}

void PageSecurityState::onRequest(const Json& params) {
    // Requests of another loader, such as a page left behind or one not committed yet, say nothing
    // about the page shown, and document requests are not counted.
    if(params.value("loaderId", "") == page_.loaderId && params.value("type", "") != "Document") {
        // Flags are only added: an image shown insecurely and then a script run insecurely leave
        // both set, in whichever order they come.
        contentStatus_ |= contentStatusOfMixedContent(params.at("request").value("mixedContentType", ""));
    }
}

CefRefPtr<CefNavigationEntry> PageSecurityState::visibleEntry(const std::string& url) const {
    if(url.empty()) {
        return nullptr;
    }
    // A page that is not secure gets an entry with a null SSL status, so the host must check for
    // it.
    CefRefPtr<CefSSLStatus> sslStatus =
        page_.secure ? new SSLStatus(page_.certStatus, (cef_ssl_content_status_t)contentStatus_) : nullptr;
    // The entry is a snapshot: mixed content found later shows only in an entry asked for
    // afterwards.
    return new NavigationEntry(url, sslStatus);
}

}
