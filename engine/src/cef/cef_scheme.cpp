/*
 * Creates responses and passes scheme handler factories on to the current engine. Registration
 * must happen on the UI thread and returns false while there is no engine.
 */
#include "cef_scheme.hpp"

#include "browsers/browser_engine.hpp"
#include "cef/ui_thread.hpp"

CefRefPtr<CefResponse> CefResponse::Create() {
    return new CefResponse();
}

bool CefRegisterSchemeHandlerFactory(const CefString& schemeName, const CefString& domainName, CefRefPtr<CefSchemeHandlerFactory> factory) {
    ENGINE_REQUIRE_UI_THREAD();
    engine::BrowserEngine* engine = engine::BrowserEngine::current();
    return engine != nullptr && engine->schemes().registerFactory(schemeName.ToString(), domainName.ToString(), std::move(factory));
}
