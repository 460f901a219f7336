#pragma once

// A loaded ovra plugin library with its bound API functions, and the bridge
// that carries the plugin's log lines and panics into the host's log.

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "common.hpp"
#include "ovra_plugin_api.h"

// The documentation of one plugin option, as the help shows it.
struct OptionDoc {
    std::string name;
    std::string valSpec;
    std::string desc;
    std::string defaultValStr;
};

class OvraPlugin {
public:
    // The plugin's functions, named after their exports; the extension
    // functions are null unless the plugin supports the extension.
    struct APIFuncs {
        OvraPluginAPI_isAPIVersionSupported_Func isAPIVersionSupported = nullptr;
        OvraPluginAPI_createVersionString_Func createVersionString = nullptr;
        OvraPluginAPI_createCreditsString_Func createCreditsString = nullptr;
        OvraPluginAPI_malloc_Func malloc = nullptr;
        OvraPluginAPI_free_Func free = nullptr;
        OvraPluginAPI_initContext_Func initContext = nullptr;
        OvraPluginAPI_destroyContext_Func destroyContext = nullptr;
        OvraPluginAPI_start_Func start = nullptr;
        OvraPluginAPI_shutdown_Func shutdown = nullptr;
        OvraPluginAPI_pumpEvents_Func pumpEvents = nullptr;
        OvraPluginAPI_createPopupWindow_Func createPopupWindow = nullptr;
        OvraPluginAPI_closeWindow_Func closeWindow = nullptr;
        OvraPluginAPI_notifyWindowViewChanged_Func notifyWindowViewChanged = nullptr;
        OvraPluginAPI_setWindowCursor_Func setWindowCursor = nullptr;
        OvraPluginAPI_windowQualitySelectorQuery_Func windowQualitySelectorQuery = nullptr;
        OvraPluginAPI_windowQualityChanged_Func windowQualityChanged = nullptr;
        OvraPluginAPI_windowNeedsClipboardButtonQuery_Func windowNeedsClipboardButtonQuery = nullptr;
        OvraPluginAPI_windowClipboardButtonPressed_Func windowClipboardButtonPressed = nullptr;
        OvraPluginAPI_putClipboardContent_Func putClipboardContent = nullptr;
        OvraPluginAPI_putFileDownload_Func putFileDownload = nullptr;
        OvraPluginAPI_startFileUpload_Func startFileUpload = nullptr;
        OvraPluginAPI_cancelFileUpload_Func cancelFileUpload = nullptr;
        OvraPluginAPI_getOptionDocs_Func getOptionDocs = nullptr;
        OvraPluginAPI_setGlobalLogCallback_Func setGlobalLogCallback = nullptr;
        OvraPluginAPI_setGlobalPanicCallback_Func setGlobalPanicCallback = nullptr;
        OvraPluginAPI_isExtensionSupported_Func isExtensionSupported = nullptr;
        OvraPluginAPI_URINavigation_enable_Func URINavigation_enable = nullptr;
        OvraPluginAPI_PluginNavigationControlSupportQuery_query_Func PluginNavigationControlSupportQuery_query = nullptr;
        OvraPluginAPI_WindowTitle_enable_Func WindowTitle_enable = nullptr;
        OvraPluginAPI_WindowTitle_notifyWindowTitleChanged_Func WindowTitle_notifyWindowTitleChanged = nullptr;
        OvraPluginAPI_ZoomInput_enable_Func ZoomInput_enable = nullptr;
    };

    // Loads and binds the library, or logs why it cannot be used and returns
    // null. A name without a slash is looked for next to the program first,
    // then by the system's rules; a name with a slash is used as given.
    static std::shared_ptr<OvraPlugin> load(std::string fileName);

    // Unloads the library.
    ~OvraPlugin();
    OvraPlugin(const OvraPlugin&) = delete;
    OvraPlugin& operator=(const OvraPlugin&) = delete;

    std::vector<OptionDoc> getOptionDocs();
    std::string getVersionString();
    std::string getCreditsString();

    const std::string fileName_;
    void* const lib_;
    const uint64_t apiVersion_;
    const std::unique_ptr<APIFuncs> apiFuncs_;

private:
    OvraPlugin(std::string fileName, void* lib, uint64_t apiVersion, std::unique_ptr<APIFuncs> apiFuncs);

    static void getOptionDocsCallback(void* data, const char* name, const char* valSpec, const char* desc, const char* defaultValStr);
};

// The host's log and panic sinks installed in every loaded plugin; the data is
// a heap-held copy of the plugin's file name.
void pluginLogCallback(void* data, OvraPluginAPI_LogLevel logLevel, const char* location, const char* msg);
[[noreturn]] void pluginPanicCallback(void* data, const char* location, const char* msg);
void deletePluginCallbackData(void* data);

// Runs the function; an exception that leaves it ends the process with a
// panic at the given source location, since none may cross the plugin API.
template <typename Func>
auto catchAtPluginAPIBoundary(const char* file, int line, Func&& func) -> decltype(func()) {
    try {
        return func();
    } catch(const std::exception& e) {
        PanicWriter(file, line).panic(std::string("Unhandled exception traversing the ovra plugin API: ") + e.what());
    } catch(...) {
        PanicWriter(file, line).panic("Unhandled exception traversing the ovra plugin API");
    }
}
