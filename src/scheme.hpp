#pragma once

// The host's own URL scheme "wandelcroft": "wandelcroft://bookmarks/" is the
// bookmarks page, every other address a fixed 404 page. The engine calls the
// factory and the handlers on its IO thread; each answer is made in full when
// the handler is made and then served from memory.

#include <cstdint>
#include <string>

#include "cef_callback.hpp"
#include "cef_scheme.hpp"

extern const char* const SchemeName;
extern const char* const BookmarksPageURL;

class SchemeHandlerFactory : public CefSchemeHandlerFactory {
public:
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         const CefString& schemeName, CefRefPtr<CefRequest> request) override;

private:
    IMPLEMENT_REFCOUNTING(SchemeHandlerFactory);
};

class SchemeResourceHandler : public CefResourceHandler {
public:
    SchemeResourceHandler(int statusCode, std::string statusText, std::string body);

    bool Open(CefRefPtr<CefRequest> request, bool& handleRequest, CefRefPtr<CefCallback> callback) override;
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString& redirectUrl) override;
    bool Skip(int64_t bytesToSkip, int64_t& bytesSkipped, CefRefPtr<CefResourceSkipCallback> callback) override;
    bool Read(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefResourceReadCallback> callback) override;
    void Cancel() override;

private:
    int statusCode_;
    std::string statusText_;
    std::string body_;
    uint32_t readPos_;

    IMPLEMENT_REFCOUNTING(SchemeResourceHandler);
};

// Whether a form post to the bookmarks page was sent by the bookmarks page
// itself, as its Origin header tells, or its Referer header when the origin
// is missing or opaque.
bool isPostFromBookmarksPage(const CefRequest& request);
