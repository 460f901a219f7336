#pragma once

// The host's own URL scheme: a factory registered for a scheme makes one
// resource handler per request; the handler answers with headers and a body.
// Factories and handlers are called on the engine's IO thread.

#include <cstdint>

#include "cef_base.hpp"
#include "cef_browser.hpp"
#include "cef_request.hpp"
#include "cef_string.hpp"

class CefResponse : public virtual CefBaseRefCounted {
public:
    static CefRefPtr<CefResponse> Create();

    int GetStatus() const { return status_; }
    void SetStatus(int status) { status_ = status; }
    CefString GetStatusText() const { return statusText_; }
    void SetStatusText(const CefString& statusText) { statusText_ = statusText; }
    CefString GetMimeType() const { return mimeType_; }
    void SetMimeType(const CefString& mimeType) { mimeType_ = mimeType; }
    CefString GetCharset() const { return charset_; }
    void SetCharset(const CefString& charset) { charset_ = charset; }

private:
    CefResponse() = default;

    int status_ = 0;
    CefString statusText_;
    CefString mimeType_;
    CefString charset_;

    IMPLEMENT_REFCOUNTING(CefResponse);
};

// Continues a read or skip that did not finish at once (never needed here).
class CefResourceReadCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(int bytesRead) = 0;
};

class CefResourceSkipCallback : public virtual CefBaseRefCounted {
public:
    virtual void Continue(int64_t bytesSkipped) = 0;
};

class CefCallback;

class CefResourceHandler : public virtual CefBaseRefCounted {
public:
    // Starts the request; handleRequest true answers it at once.
    virtual bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) {
        (void)request, (void)callback;
        handleRequest = false;
        return false;
    }
    // responseLength -1 for an unknown length; a non-empty redirectUrl redirects.
    virtual void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) = 0;
    virtual bool Skip(int64_t bytesToSkip, int64_t& bytesSkipped, CefRefPtr<CefResourceSkipCallback> callback) {
        (void)bytesToSkip, (void)callback;
        bytesSkipped = -2;
        return false;
    }
    // Copies up to bytesToRead bytes; false with bytesRead 0 ends the body.
    virtual bool Read(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefResourceReadCallback> callback) {
        (void)dataOut, (void)bytesToRead, (void)callback;
        bytesRead = 0;
        return false;
    }
    virtual void Cancel() = 0;
};

class CefSchemeHandlerFactory : public virtual CefBaseRefCounted {
public:
    virtual CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                 const CefString& schemeName, CefRefPtr<CefRequest> request) = 0;
};

// Registers the factory for the scheme (and a domain; empty for every one).
// False when the scheme was not registered as custom at start-up or the
// engine is not running.
bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName,
                                     CefRefPtr<CefSchemeHandlerFactory> factory);
