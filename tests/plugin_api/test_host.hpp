#pragma once

// A host for tests that uses the plug-in library exactly as a program would:
// loads it with dlopen, binds the API by name, installs its log and panic
// sinks, creates, starts and pumps a context on a UI thread of its own, and
// records every callback as a line of text.

#include "ovra_plugin_api.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_host {

struct PluginAPI {
    OvraPluginAPI_isAPIVersionSupported_Func isAPIVersionSupported;
    OvraPluginAPI_createVersionString_Func createVersionString;
    OvraPluginAPI_createCreditsString_Func createCreditsString;
    OvraPluginAPI_malloc_Func malloc;
    OvraPluginAPI_free_Func free;
    OvraPluginAPI_initContext_Func initContext;
    OvraPluginAPI_destroyContext_Func destroyContext;
    OvraPluginAPI_start_Func start;
    OvraPluginAPI_shutdown_Func shutdown;
    OvraPluginAPI_pumpEvents_Func pumpEvents;
    OvraPluginAPI_createPopupWindow_Func createPopupWindow;
    OvraPluginAPI_closeWindow_Func closeWindow;
    OvraPluginAPI_notifyWindowViewChanged_Func notifyWindowViewChanged;
    OvraPluginAPI_setWindowCursor_Func setWindowCursor;
    OvraPluginAPI_windowQualitySelectorQuery_Func windowQualitySelectorQuery;
    OvraPluginAPI_windowQualityChanged_Func windowQualityChanged;
    OvraPluginAPI_windowNeedsClipboardButtonQuery_Func windowNeedsClipboardButtonQuery;
    OvraPluginAPI_windowClipboardButtonPressed_Func windowClipboardButtonPressed;
    OvraPluginAPI_putClipboardContent_Func putClipboardContent;
    OvraPluginAPI_putFileDownload_Func putFileDownload;
    OvraPluginAPI_startFileUpload_Func startFileUpload;
    OvraPluginAPI_cancelFileUpload_Func cancelFileUpload;
    OvraPluginAPI_getOptionDocs_Func getOptionDocs;
    OvraPluginAPI_setGlobalLogCallback_Func setGlobalLogCallback;
    OvraPluginAPI_setGlobalPanicCallback_Func setGlobalPanicCallback;
    OvraPluginAPI_isExtensionSupported_Func isExtensionSupported;
    OvraPluginAPI_URINavigation_enable_Func URINavigation_enable;
    OvraPluginAPI_PluginNavigationControlSupportQuery_query_Func PluginNavigationControlSupportQuery_query;
};

// The loaded library with its API bound; unloads it when destroyed.
class Library {
public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    PluginAPI api{};

    // Counts of the sink destructor calls, for the unload checks.
    static std::atomic<int> logSinkDestroyed;
    static std::atomic<int> panicSinkDestroyed;

    // The log lines the plug-in wrote through the host's sink.
    static std::vector<std::string> logLines();
    static bool logContains(const std::string& text);

private:
    void* handle_;
};

// A free TCP port on 127.0.0.1.
uint16_t freePort();

using Options = std::vector<std::pair<std::string, std::string>>;

class TestHost {
public:
    explicit TestHost(Options options = {}, bool enableURINavigation = true);
    ~TestHost();

    // Runs func on the host's UI thread, outside any pump, and waits for it.
    void onUIThread(const std::function<void()>& func);

    // Begins the shutdown.
    void beginShutdown();
    // Begins the shutdown unless begun and waits for shutdownComplete.
    void shutdown();

    // Every callback so far, one line each ("mouseDown 1 10 20 0").
    std::vector<std::string> events();
    void clearEvents();
    // Waits until a recorded line starts with prefix; true when one did.
    [[nodiscard]] bool waitForEvent(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(10));

    uint16_t port() const { return port_; }
    OvraPluginAPI_Context* ctx() const { return ctx_; }
    const PluginAPI& api() const { return library_.api; }

    // The host's answers.
    std::atomic<uint64_t> nextWindow{1};
    std::string refuseWindowsWith;        // createWindow refuses with this text when not empty
    std::atomic<int> clipboardAnswer{1};  // what requestClipboardContent returns
    std::atomic<bool> keepUploads{false}; // uploadFile keeps the file instead of cleaning up at once
    std::vector<std::pair<OvraPluginAPI_CleanupCallback, void*>> keptUploads;
    uint32_t imageColor = 0x00336699;
    size_t imageWidth = 64;
    size_t imageHeight = 48;

private:
    static TestHost& of(void* data) { return *(TestHost*)data; }
    void record(std::string line);
    void runUIThread_();
    static OvraPluginAPI_Callbacks callbacks();

    Library library_;
    uint16_t port_;
    OvraPluginAPI_Context* ctx_ = nullptr;

    std::mutex mutex_;
    std::condition_variable cv_;
    bool pumpRequested_ = false;
    bool running_ = false;
    bool shutdownComplete_ = false;
    bool shutdownBegun_ = false;
    bool stopThread_ = false;
    std::deque<std::function<void()>> uiTasks_;
    std::vector<std::string> events_;
    std::thread uiThread_;
};

}
