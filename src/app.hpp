#pragma once

// The program's engine application: adds the program's switches to the
// browser's command line, registers the "wandelcroft" scheme, and once the
// engine is up makes and starts the server, carrying out a shutdown asked
// for before that. Used on the main thread, which is the UI thread.

#include <memory>

#include "cef_app.hpp"
#include "server.hpp"

class OvraContext;

// Set just before the server's completed shutdown quits the message loop.
extern bool cefQuitMessageLoopCalled;

// Ends the message loop once the server has shut everything down.
class AppServerEventHandler : public ServerEventHandler {
public:
    void onServerShutdownComplete() override;
};

class App : public CefApp, public CefBrowserProcessHandler {
public:
    App();

    // Once, in the browser process, before the engine starts.
    void initialize(std::shared_ptr<OvraContext> ovraContext);
    // Shuts the server down, or does so as soon as it exists.
    void shutdown();

    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    void OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) override;
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override;
    void OnContextInitialized() override;

private:
    bool initialized_;
    std::shared_ptr<Server> server_;
    std::shared_ptr<AppServerEventHandler> serverEventHandler_;
    bool shutdownRequested_;
    std::shared_ptr<OvraContext> ovraContext_;

    IMPLEMENT_REFCOUNTING(App);
};
