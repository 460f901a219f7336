#pragma once

// The application object, the browser command line and the engine's start
// and end: CefInitialize starts one Chromium, CefShutdown ends it.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cef_base.hpp"
#include "cef_string.hpp"
#include "cef_types.hpp"

// The switches given to the browser, in the order added.
class CefCommandLine : public virtual CefBaseRefCounted {
public:
    using Switch = std::pair<std::string, std::optional<std::string>>;

    static CefRefPtr<CefCommandLine> CreateCommandLine();

    void AppendSwitch(const CefString& name);
    void AppendSwitchWithValue(const CefString& name, const CefString& value);

    const std::vector<Switch>& switches() const { return switches_; }

private:
    CefCommandLine() = default;

    std::vector<Switch> switches_;

    IMPLEMENT_REFCOUNTING(CefCommandLine);
};

enum cef_scheme_options_t {
    CEF_SCHEME_OPTION_NONE = 0,
    CEF_SCHEME_OPTION_STANDARD = 1 << 0,
    CEF_SCHEME_OPTION_LOCAL = 1 << 1,
    CEF_SCHEME_OPTION_DISPLAY_ISOLATED = 1 << 2,
    CEF_SCHEME_OPTION_SECURE = 1 << 3,
    CEF_SCHEME_OPTION_CORS_ENABLED = 1 << 4,
    CEF_SCHEME_OPTION_CSP_BYPASSING = 1 << 5,
    CEF_SCHEME_OPTION_FETCH_ENABLED = 1 << 6,
};

// Collects the application's own URL schemes during the start.
class CefSchemeRegistrar {
public:
    bool AddCustomScheme(const CefString& schemeName, int options);

    const std::vector<std::pair<std::string, int>>& schemes() const { return schemes_; }

private:
    std::vector<std::pair<std::string, int>> schemes_;
};

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
public:
    // The browser is ready for browsers to be created; on the UI thread.
    virtual void OnContextInitialized() {}
};

class CefApp : public virtual CefBaseRefCounted {
public:
    // Adds the application's switches to the browser's command line.
    virtual void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) {
        (void)processType;
        (void)commandLine;
    }
    virtual void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) { (void)registrar; }
    virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
};

// Sub-processes are Chromium's own: this process is always the browser
// process, so the answer is always -1.
int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windowsSandboxInfo);

// Starts Chromium (the binary in $WANDELCROFT_CHROMIUM, else Debian's) on the
// calling thread, which becomes the UI thread. OnContextInitialized follows
// from the message loop once the browser answers. False when Chromium cannot
// be started or the engine runs already.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void* windowsSandboxInfo);

// Ends Chromium (politely, then by force) and removes its temporary files;
// call after the message loop has returned. Browsers still open are dropped.
void CefShutdown();

// Maker-added: 1 once the browser engine has failed for good (Chromium ended
// and could not be started again, so no browser can be made any more), else
// 0. On the UI thread.
extern "C" int cef_chromiumWandelcroftEngineFailed();

// Sandbox information for CefExecuteProcess and CefInitialize (unused here).
void* cef_sandbox_info_create();
void cef_sandbox_info_destroy(void* sandboxInfo);
