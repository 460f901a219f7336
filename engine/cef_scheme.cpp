#include "cef_scheme.hpp"

CefRefPtr<CefResponse> CefResponse::Create() {
    return new CefResponse();
}

bool CefRegisterSchemeHandlerFactory(const CefString&, const CefString&, CefRefPtr<CefSchemeHandlerFactory>) {
    // Serving a scheme is not available yet.
    return false;
}
