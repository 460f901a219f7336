// A plugin that binds but does nothing, built in variants that fail to load:
// TEST_PLUGIN_WITHOUT_FREE lacks ovraPluginAPI_free, TEST_PLUGIN_REFUSES_VERSION
// answers 0 to every API version, TEST_PLUGIN_PARTIAL_WINDOW_TITLE claims the
// WindowTitle extension but exports only its enable function.

#include <cstdlib>
#include <cstring>
#include <string>

#include "ovra_plugin_api.h"

namespace {

// Keeps the user data of one registered callback together with the function that destroys it. The
// callback itself is not kept, because this plugin never logs or panics through the host.
struct Sink {
    void* data = nullptr;
    OvraPluginAPI_DestructorCallback destructor = nullptr;

    void replace(void* newData, OvraPluginAPI_DestructorCallback newDestructor) {
        // The earlier registration is destroyed before the new one is stored, so its destructor
        // still gets its own data.
        release();
        data = newData;
        destructor = newDestructor;
    }

    void release() {
        // A null destructor means that nothing was registered, that it was already released, or
        // that the host passed none.
        if(destructor != nullptr) {
            destructor(data);
        }
        // Clearing the destructor makes a second release do nothing, so data is not destroyed
        // twice. The data pointer keeps its old value, but it is not used again until replace sets
        // it.
        destructor = nullptr;
    }
};

Sink logSink;
Sink panicSink;

// Runs when the library is unloaded or the process exits, so a host can observe that its callback
// data is destroyed. The panic data goes first and the log data last.
__attribute__((destructor)) void releaseSinks() {
    panicSink.release();
    logSink.release();
}

// Allocates with malloc because the result is handed to the host, and ovraPluginAPI_free releases
// with free. The extra byte holds the terminator: "Test plugin" has 11 characters and takes 12
// bytes.
char* copyText(const char* text) {
    char* ret = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(ret, text);
    return ret;
}

}

OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isAPIVersionSupported(uint64_t apiVersion) {
#ifdef TEST_PLUGIN_REFUSES_VERSION
    (void)apiVersion;
    // With no version accepted, a host that asks first has no reason to go on to the other calls.
    return 0;
#else
    // Exactly the version of the header this was built with gives 1; any other gives 0.
    return apiVersion == OVRA_PLUGIN_API_VERSION;
#endif
}

OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createVersionString(void) { return copyText("Test plugin"); }
OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createCreditsString(void) { return copyText("No credits\n"); }
// Shares the C heap with copyText, so one free function serves both.
OVRA_PLUGIN_API_EXPORT void* ovraPluginAPI_malloc(size_t size) { return std::malloc(size); }
#ifndef TEST_PLUGIN_WITHOUT_FREE
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_free(void* pointer) { std::free(pointer); }
#endif

// Refuses every context with a reason that tells what it was given.
OVRA_PLUGIN_API_EXPORT OvraPluginAPI_Context* ovraPluginAPI_initContext(uint64_t, const char* const* optionNames, const char* const* optionValues, size_t optionCount, const char* programName, char** initErrorMsgOut) {
    // For the program "host" with options a=1 and b=2 the message reads "no context for host,
    // given a=1 b=2".
    std::string reason = std::string("no context for ") + programName + ", given ";
    // The words "no options" appear only if both arrays are null and the count is zero. An array
    // pointer with a zero count leaves nothing after "given ", which lets a test tell the two
    // apart.
    if(optionNames == nullptr && optionValues == nullptr && optionCount == 0) {
        reason += "no options";
    }
    for(size_t i = 0; i < optionCount; ++i) {
        reason += std::string(i ? " " : "") + optionNames[i] + "=" + optionValues[i];
    }
    *initErrorMsgOut = copyText(reason.c_str());
    // No context ever exists, so the functions below that take one abort: reaching them means the
    // host went on after a failed start.
    return nullptr;
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_destroyContext(OvraPluginAPI_Context*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_start(OvraPluginAPI_Context*, OvraPluginAPI_Callbacks, void*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_shutdown(OvraPluginAPI_Context*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_pumpEvents(OvraPluginAPI_Context*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_createPopupWindow(OvraPluginAPI_Context*, uint64_t, uint64_t, char**) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_closeWindow(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_notifyWindowViewChanged(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setWindowCursor(OvraPluginAPI_Context*, uint64_t, OvraPluginAPI_MouseCursor) { std::abort(); }
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowQualitySelectorQuery(OvraPluginAPI_Context*, uint64_t, char**, size_t*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowQualityChanged(OvraPluginAPI_Context*, uint64_t, int32_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowNeedsClipboardButtonQuery(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowClipboardButtonPressed(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putClipboardContent(OvraPluginAPI_Context*, const char*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putFileDownload(OvraPluginAPI_Context*, uint64_t, const char*, const char*, OvraPluginAPI_CleanupCallback, void*) { std::abort(); }
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_startFileUpload(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_cancelFileUpload(OvraPluginAPI_Context*, uint64_t) { std::abort(); }
// Returns without calling the callback, so the host receives no option documentation.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_getOptionDocs(uint64_t, OvraPluginAPI_OptionDocsCallback, void*) {}

// A plugin that refuses the version must never get the host's sinks.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalLogCallback(uint64_t, OvraPluginAPI_LogCallback, void* data, OvraPluginAPI_DestructorCallback destructor) {
#ifdef TEST_PLUGIN_REFUSES_VERSION
    std::abort();
#endif
    // The data stays alive until the next registration or until the library is unloaded.
    logSink.replace(data, destructor);
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalPanicCallback(uint64_t, OvraPluginAPI_PanicCallback, void* data, OvraPluginAPI_DestructorCallback destructor) {
#ifdef TEST_PLUGIN_REFUSES_VERSION
    std::abort();
#endif
    panicSink.replace(data, destructor);
}

OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isExtensionSupported(uint64_t, const char* name) {
#ifdef TEST_PLUGIN_PARTIAL_WINDOW_TITLE
    // Only this exact, case-sensitive name gives 1.
    return std::strcmp(name, "WindowTitle") == 0;
#else
    (void)name;
    return 0;
#endif
}

#ifdef TEST_PLUGIN_PARTIAL_WINDOW_TITLE
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_WindowTitle_enable(OvraPluginAPI_Context*, OvraPluginAPI_WindowTitle_CreateWindowTitleCallback) { std::abort(); }
#endif
