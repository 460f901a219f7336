/*
 * Implements CEF's process-level entry points on top of BrowserEngine, along with the recording of
 * command-line switches and custom schemes. CefInitialize makes its caller the UI thread before it
 * starts the engine, and CefShutdown is held to that thread while an engine exists.
 */
#include "cef_app.hpp"

#include "browsers/browser_engine.hpp"
#include "cef/ui_thread.hpp"

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine() {
    return new CefCommandLine();
}

void CefCommandLine::AppendSwitch(const CefString& name) {
    // No value at all, which stays distinct from a switch given an empty one.
    switches_.emplace_back(name.ToString(), std::nullopt);
}

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value) {
    switches_.emplace_back(name.ToString(), value.ToString());
}

bool CefSchemeRegistrar::AddCustomScheme(const CefString& schemeName, int options) {
    schemes_.emplace_back(schemeName.ToString(), options);
    return true;
}

int CefExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp>, void*) {
    // In CEF, -1 tells the host that this is the browser process and it should carry on.
    return -1;
}

bool CefInitialize(const CefMainArgs&, const CefSettings& settings, CefRefPtr<CefApp> application, void*) {
    engine::adoptUIThread();
    return engine::BrowserEngine::start(settings, std::move(application));
}

void CefShutdown() {
    if(engine::BrowserEngine::current() != nullptr) {
        ENGINE_REQUIRE_UI_THREAD();
    }
    engine::BrowserEngine::shutdown();
}

int cef_chromiumWandelcroftEngineFailed() {
    engine::BrowserEngine* engine = engine::BrowserEngine::current();
    return engine != nullptr && engine->failed() ? 1 : 0;
}

void* cef_sandbox_info_create() {
    // A static's address is never null and needs no release, so the destroy function has nothing
    // to do.
    static int sandboxInfo = 0;
    return &sandboxInfo;
}

void cef_sandbox_info_destroy(void*) {}
