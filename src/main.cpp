// The program's entry: reads the command line, loads and initialises the
// plug-in, starts the engine with the application, runs the message loop on
// the main thread until the orderly shutdown has finished, and releases
// everything in order. SIGINT and SIGTERM start the orderly shutdown, and so
// does an engine that has failed for good (status 1).

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "app.hpp"
#include "browser_font_render_mode.hpp"
#include "cef_app.hpp"
#include "cef_task.hpp"
#include "common.hpp"
#include "config.hpp"
#include "globals.hpp"
#include "ovra_context.hpp"
#include "ovra_plugin.hpp"
#include "platform.hpp"

namespace {

CefRefPtr<App> app;
std::atomic<bool> termSignalReceived{false};
// Set on the UI thread when the engine can no longer make browsers.
bool engineFailed = false;

// On the signal watcher's thread.
void handleTermSignal(int signal) {
    INFO_LOG("Got control signal ", signal, ", initiating shutdown");
    termSignalReceived = true;
}

void installTermSignalHandler() {
    REQUIRE(platform::startSignalWatcher(handleTermSignal));
}

void pollTermSignal() {
    if(!app) {
        return;
    }
    if(termSignalReceived) {
        app->shutdown();
        return;
    }
    if(cef_chromiumWandelcroftEngineFailed()) {
        ERROR_LOG("The browser engine has failed for good, initiating shutdown");
        engineFailed = true;
        app->shutdown();
        return;
    }
    CefPostDelayedTask(TID_UI, pollTermSignal, 200);
}

CefSettings engineSettings(const Config& config) {
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    settings.command_line_args_disabled = 1;
    settings.cache_path = config.dataDir;
    settings.user_agent = config.userAgent;
    return settings;
}

// Runs the engine until the orderly shutdown has finished.
void runEngine(const CefMainArgs& mainArgs, void* sandboxInfo, std::shared_ptr<OvraContext> context) {
    app->initialize(std::move(context));
    if(!CefInitialize(mainArgs, engineSettings(*globals->config), app, sandboxInfo)) {
        PANIC("Initializing CEF failed");
    }
    enableCEFFatalPanic();
    CefPostTask(TID_UI, pollTermSignal);
    CefRunMessageLoop();
    REQUIRE(cefQuitMessageLoopCalled);
    CefShutdown();
    app = nullptr;
}

// The browser process after the signal handler is in place; the locals go in
// the order context, plug-in, configuration.
int runBrowserProcess(int argc, char** argv, const CefMainArgs& mainArgs, void* sandboxInfo) {
    std::shared_ptr<Config> config = Config::readUTF8(argc, argv);
    if(!config) {
        return 1;
    }
    setBrowserFontRenderMode(config->browserFontRenderMode);

    INFO_LOG("Loading ovra plugin ", config->ovraPlugin);
    std::shared_ptr<OvraPlugin> plugin = OvraPlugin::load(config->ovraPlugin);
    if(!plugin) {
        std::string message = "ERROR: Loading ovra plugin " + config->ovraPlugin + " failed\n";
        std::fputs(message.c_str(), stderr);
        return 1;
    }
    INFO_LOG("Initializing ovra plugin ", config->ovraPlugin);
    std::shared_ptr<OvraContext> context = OvraContext::init(plugin, config->ovraPluginOptions);
    if(!context) {
        return 1;
    }
    plugin.reset();

    globals = std::make_shared<Globals>(config);
    if(!termSignalReceived) {
        runEngine(mainArgs, sandboxInfo, context);
    }
    globals.reset();
    return engineFailed ? 1 : 0;
}

}

int main(int argc, char** argv) {
    // The frames of large windows (pictures, decoded frames, compressed
    // images, made and freed on several threads) would stay in the heaps.
    platform::giveLargeAllocationsBack();
    void* sandboxInfo = cef_sandbox_info_create();
    CefMainArgs mainArgs(argc, argv);
    app = new App();
    int exitCode = CefExecuteProcess(mainArgs, app, sandboxInfo);
    if(exitCode >= 0) {
        cef_sandbox_info_destroy(sandboxInfo);
        return exitCode;
    }
    installTermSignalHandler();
    int status = runBrowserProcess(argc, argv, mainArgs, sandboxInfo);
    cef_sandbox_info_destroy(sandboxInfo);
    platform::stopSignalWatcher();
    return status;
}
