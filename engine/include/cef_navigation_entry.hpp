#pragma once

// The security state of the page that a browser shows.

#include "cef_base.hpp"
#include "cef_string.hpp"

// Certificate status bits (cef_cert_status_t).
enum cef_cert_status_t : int {
    CERT_STATUS_NONE = 0,
    CERT_STATUS_COMMON_NAME_INVALID = 1 << 0,
    CERT_STATUS_DATE_INVALID = 1 << 1,
    CERT_STATUS_AUTHORITY_INVALID = 1 << 2,
    CERT_STATUS_NO_REVOCATION_MECHANISM = 1 << 4,
    CERT_STATUS_UNABLE_TO_CHECK_REVOCATION = 1 << 5,
    CERT_STATUS_REVOKED = 1 << 6,
    CERT_STATUS_INVALID = 1 << 7,
    CERT_STATUS_WEAK_SIGNATURE_ALGORITHM = 1 << 8,
    CERT_STATUS_NON_UNIQUE_NAME = 1 << 10,
    CERT_STATUS_WEAK_KEY = 1 << 11,
    CERT_STATUS_PINNED_KEY_MISSING = 1 << 13,
    CERT_STATUS_NAME_CONSTRAINT_VIOLATION = 1 << 14,
    CERT_STATUS_VALIDITY_TOO_LONG = 1 << 15,
    CERT_STATUS_IS_EV = 1 << 16,
    CERT_STATUS_REV_CHECKING_ENABLED = 1 << 17,
    CERT_STATUS_SHA1_SIGNATURE_PRESENT = 1 << 19,
    CERT_STATUS_CT_COMPLIANCE_FAILED = 1 << 20,
};

// Mixed content on a secure page (cef_ssl_content_status_t).
enum cef_ssl_content_status_t : int {
    SSL_CONTENT_NORMAL_CONTENT = 0,
    SSL_CONTENT_DISPLAYED_INSECURE_CONTENT = 1 << 0,
    SSL_CONTENT_RAN_INSECURE_CONTENT = 1 << 1,
};

// What a certificate error carried (not looked at by the host).
class CefSSLInfo : public virtual CefBaseRefCounted {
public:
    virtual cef_cert_status_t GetCertStatus() = 0;
};

class CefSSLStatus : public virtual CefBaseRefCounted {
public:
    virtual bool IsSecureConnection() = 0;
    virtual cef_cert_status_t GetCertStatus() = 0;
    virtual cef_ssl_content_status_t GetContentStatus() = 0;
};

class CefNavigationEntry : public virtual CefBaseRefCounted {
public:
    virtual bool IsValid() = 0;
    virtual CefString GetURL() = 0;
    // Null for a page that was not loaded over a secure connection.
    virtual CefRefPtr<CefSSLStatus> GetSSLStatus() = 0;
};
