/*
 * Ties the server's life to the engine's message loop. initialize stores the context and makes the
 * event handler, OnContextInitialized builds and starts the server with both, and the handler
 * quits the loop once the server has finished its shutdown. A shutdown asked for too early is kept
 * in a flag and carried out after the start. An App that was not initialized still registers the
 * scheme but adds no switches and makes no server.
 */
#include "app.hpp"

#include "cef_scheme.hpp"
#include "cef_task.hpp"
#include "common.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "scheme.hpp"

bool cefQuitMessageLoopCalled = false;

void AppServerEventHandler::onServerShutdownComplete() {
    INFO_LOG("Quitting CEF message loop");
    // Set before the call, so that code running after the loop can tell an ordered end.
    cefQuitMessageLoopCalled = true;
    CefQuitMessageLoop();
}

App::App()
    : initialized_(false),
      shutdownRequested_(false)
{}

void App::initialize(std::shared_ptr<OvraContext> ovraContext) {
    REQUIRE(!initialized_);
    initialized_ = true;
    serverEventHandler_ = std::make_shared<AppServerEventHandler>();
    shutdownRequested_ = false;
    ovraContext_ = std::move(ovraContext);
}

void App::shutdown() {
    REQUIRE(initialized_);
    if(server_) {
        server_->shutdown();
    } else {
        shutdownRequested_ = true;
    }
}

void App::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) {
    if(!initialized_) {
        return;
    }
    commandLine->AppendSwitch("disable-smooth-scrolling");
    commandLine->AppendSwitchWithValue("use-gl", "desktop");
    for(const auto& [name, value] : globals->config->chromiumArgs) {
        if(value) {
            commandLine->AppendSwitchWithValue(name, *value);
        } else {
            commandLine->AppendSwitch(name);
        }
    }
}

void App::OnRegisterCustomSchemes(CefRawPtr<CefSchemeRegistrar> registrar) {
    registrar->AddCustomScheme(SchemeName, CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_LOCAL | CEF_SCHEME_OPTION_DISPLAY_ISOLATED);
}

CefRefPtr<CefBrowserProcessHandler> App::GetBrowserProcessHandler() {
    return this;
}

void App::OnContextInitialized() {
    REQUIRE_UI_THREAD();
    if(!initialized_) {
        return;
    }
    REQUIRE(!server_);
    if(!CefRegisterSchemeHandlerFactory(SchemeName, "", new SchemeHandlerFactory())) {
        WARNING_LOG("Registering the handler of the ", SchemeName, " scheme failed; its pages stay unanswered");
    }
    auto server = std::make_shared<Server>(CtorTag(), serverEventHandler_, ovraContext_);
    server->start(server);
    server_ = std::move(server);
    // Gives up this object's share of the context, which is not needed once the server is made.
    ovraContext_.reset();
    if(shutdownRequested_) {
        server_->shutdown();
    }
}
