// The exported functions of the plug-in API: argument checks, the hand-over
// to the context, and no exception leaving the library.

#include "context.hpp"
#include "options.hpp"

#include "ovra_plugin_api.h"

#include <cstdlib>
#include <exception>

// The handle behind the C API's opaque pointer. It owns one shared reference, so the Context
// itself can outlive the handle while other references exist.
struct OvraPluginAPI_Context {
    std::shared_ptr<ambertallow::Context> ctx;
};

namespace {

using namespace ambertallow;

const char* const VersionString = "Ambertallow 0.9.9.0";

const std::string CreditsString =
    "Ambertallow, the default user interface plug-in for Wandelcroft\n"
    "Copyright (C) 2026 The Wandelcroft developers\n"
    "Distributed under the terms of the MIT License\n"
    "\n"
    "POCO C++ Libraries\n"
    "Copyright (C) 2004-2023 Applied Informatics Software Engineering GmbH and Contributors\n"
    "Boost Software License 1.0\n"
    "\n"
    "libjpeg-turbo\n"
    "IJG License, Modified (3-clause) BSD License and zlib License\n"
    "\n"
    "zlib\n"
    "Copyright (C) 1995-2022 Jean-loup Gailly and Mark Adler\n"
    "zlib License\n"
    "\n"
    "OpenSSL\n"
    "This product includes software developed by the OpenSSL Project\n"
    "This product includes cryptographic software written by Eric Young\n"
    "Apache License 2.0 and OpenSSL License\n";

// A host function installed as a plug-in sink; its destructor callback runs
// once, when the last copy is dropped (sink replaced or library unloaded).
template <typename Func>
class GlobalCallback {
public:
    // The host's function, data pointer and destructor callback go into one shared block, so
    // copying the sink object never duplicates the host's data.
    GlobalCallback(Func callback, void* data, OvraPluginAPI_DestructorCallback destructorCallback)
        : inner_(std::make_shared<Inner>(callback, data, destructorCallback))
    {}

protected:
    // Must only be created through make_shared above and never copied: each copy's destructor
    // would call destructorCallback on the same data again.
    struct Inner {
        Inner(Func callback, void* data, OvraPluginAPI_DestructorCallback destructorCallback)
            : callback(callback), data(data), destructorCallback(destructorCallback) {}
        // Runs on whichever thread drops the last copy; a null destructorCallback means that the
        // host has nothing to release.
        ~Inner() {
            if(destructorCallback != nullptr) {
                destructorCallback(data);
            }
        }
        Func callback;
        void* data;
        OvraPluginAPI_DestructorCallback destructorCallback;
    };
    std::shared_ptr<Inner> inner_;
};

class GlobalLogCallback : public GlobalCallback<OvraPluginAPI_LogCallback> {
public:
    using GlobalCallback::GlobalCallback;

    // Translates the internal level into the C API's constant before calling the host.
    void operator()(LogLevel logLevel, const char* location, const char* msg) const {
        OvraPluginAPI_LogLevel level;
        if(logLevel == LogLevel::Error) {
            level = OVRA_PLUGIN_API_LOG_LEVEL_ERROR;
        } else if(logLevel == LogLevel::Warning) {
            level = OVRA_PLUGIN_API_LOG_LEVEL_WARNING;
        } else {
            // A level added to LogLevel needs its own branch above, or it ends up in this check.
            REQUIRE(logLevel == LogLevel::Info);
            level = OVRA_PLUGIN_API_LOG_LEVEL_INFO;
        }
        inner_->callback(inner_->data, level, location, msg);
    }
};

class GlobalPanicCallback : public GlobalCallback<OvraPluginAPI_PanicCallback> {
public:
    using GlobalCallback::GlobalCallback;

    void operator()(const char* location, const char* msg) const {
        inner_->callback(inner_->data, location, msg);
    }
};

// Dereferences both pointers unchecked, so an export has to run REQUIRE_CTX first. The inner
// pointer is set by ovraPluginAPI_initContext and stays set until the handle is destroyed.
Context& contextOf(OvraPluginAPI_Context* ctx) {
    return *ctx->ctx;
}

}

// Every export but the three plain ones runs its work inside this frame.
#define API_FRAME_BEGIN try {
// Closes the try block that API_FRAME_BEGIN opened, so the two must be used as a pair in one
// function. PANIC must not return: exports with a result have no return statement after the
// handlers.
#define API_FRAME_END \
    } catch(const std::exception& e) { \
        PANIC("Unhandled exception traversing the ovra plugin API: ", e.what()); \
    } catch(...) { \
        PANIC("Unhandled exception traversing the ovra plugin API"); \
    }
// This macro and the next refer to the enclosing function's parameters by name, so an export that
// uses them must call its parameters apiVersion and ctx.
#define REQUIRE_API_VERSION REQUIRE(apiVersion == (uint64_t)2000000)
#define REQUIRE_CTX REQUIRE(ctx != nullptr)

// Reports a mismatch as 0 instead of failing a check, so a host can ask with any version number.
// The comparison cannot throw and needs no frame.
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isAPIVersionSupported(uint64_t apiVersion) {
    return apiVersion == (uint64_t)OVRA_PLUGIN_API_VERSION ? 1 : 0;
}

// Makes a new string on each call; the caller owns the result.
OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createVersionString(void) {
    API_FRAME_BEGIN
    return createMallocString(VersionString);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createCreditsString(void) {
    API_FRAME_BEGIN
    return createMallocString(CreditsString);
    API_FRAME_END
}

// Exported together with ovraPluginAPI_free so that memory crossing the library boundary is
// allocated and released by the same C runtime, even when the host is linked to another one.
// Returns null when malloc fails.
OVRA_PLUGIN_API_EXPORT void* ovraPluginAPI_malloc(size_t size) {
    return malloc(size);
}

// Takes memory from this library's malloc; a null pointer is allowed and does nothing.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_free(void* pointer) {
    free(pointer);
}

// Returns a new handle that the host must give to ovraPluginAPI_destroyContext, or null when an
// option is bad.
OVRA_PLUGIN_API_EXPORT OvraPluginAPI_Context* ovraPluginAPI_initContext(
    uint64_t apiVersion,
    const char* const* optionNames,
    const char* const* optionValues,
    size_t optionCount,
    const char* programName,
    char** initErrorMsgOut
) {
    API_FRAME_BEGIN
    REQUIRE_API_VERSION;
    REQUIRE(programName != nullptr);
    std::vector<std::pair<std::string, std::string>> options;
    // The array pointers are checked inside the loop, so both may be null when optionCount is 0.
    // Names and values are copied into std::string, so this function keeps no pointer into the
    // host's arrays.
    for(size_t i = 0; i < optionCount; ++i) {
        REQUIRE(optionNames != nullptr);
        REQUIRE(optionValues != nullptr);
        REQUIRE(optionNames[i] != nullptr);
        REQUIRE(optionValues[i] != nullptr);
        options.emplace_back(optionNames[i], optionValues[i]);
    }
    std::variant<std::shared_ptr<Context>, std::string> result = createContext(options, programName);
    if(std::string* error = std::get_if<std::string>(&result)) {
        // The error text is optional for the host. If taken, it belongs to the host; on success
        // initErrorMsgOut is left untouched, so only a null result says that there is a message.
        if(initErrorMsgOut != nullptr) {
            *initErrorMsgOut = createMallocString(*error);
        }
        return nullptr;
    }
    return new OvraPluginAPI_Context{std::get<std::shared_ptr<Context>>(std::move(result))};
    API_FRAME_END
}

// The handle is invalid afterwards and must not be passed to any export again.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_destroyContext(OvraPluginAPI_Context* ctx) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    // Drops the handle's reference first; the Context is destroyed here only if no other reference
    // remains.
    ctx->ctx.reset();
    delete ctx;
    API_FRAME_END
}

// The callbacks struct arrives by value, so the host's own copy need not outlive the call. The
// data pointer is handed on as it is.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_start(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_Callbacks callbacks,
    void* callbackData
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).start(callbacks, callbackData);
    API_FRAME_END
}

// Leaves the handle alive; releasing it still takes a separate call to
// ovraPluginAPI_destroyContext.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_shutdown(OvraPluginAPI_Context* ctx) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).shutdown();
    API_FRAME_END
}

// Runs the context's event work on the calling thread, inside the frame, so an exception from it
// ends in PANIC and not in the host.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_pumpEvents(OvraPluginAPI_Context* ctx) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).pumpEvents();
    API_FRAME_END
}

// Both the result and whatever is written to msgOut come from the context; this layer adds only
// the handle check and the frame.
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_createPopupWindow(
    OvraPluginAPI_Context* ctx,
    uint64_t parentWindow,
    uint64_t popupWindow,
    char** msgOut
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    return contextOf(ctx).createPopupWindow(parentWindow, popupWindow, msgOut);
    API_FRAME_END
}

// Windows are named by number throughout the API; the number is not checked here but passed to the
// context as given.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_closeWindow(OvraPluginAPI_Context* ctx, uint64_t window) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).closeWindow(window);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_notifyWindowViewChanged(OvraPluginAPI_Context* ctx, uint64_t window) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).notifyWindowViewChanged(window);
    API_FRAME_END
}

// The cursor value is passed on in the C API's own type, without a translation like the one for
// log levels.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setWindowCursor(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    OvraPluginAPI_MouseCursor cursor
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).setWindowCursor(window, cursor);
    API_FRAME_END
}

// Both output pointers go to the context unchanged, so their meaning for each result is settled
// there.
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowQualitySelectorQuery(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    char** qualityListOut,
    size_t* currentQualityOut
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    return contextOf(ctx).windowQualitySelectorQuery(window, qualityListOut, currentQualityOut);
    API_FRAME_END
}

// The argument is an index, not a quality value such as 10 to 101.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowQualityChanged(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    int32_t qualityIdx
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).windowQualityChanged(window, qualityIdx);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowNeedsClipboardButtonQuery(
    OvraPluginAPI_Context* ctx,
    uint64_t window
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    return contextOf(ctx).windowNeedsClipboardButtonQuery(window);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowClipboardButtonPressed(OvraPluginAPI_Context* ctx, uint64_t window) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).windowClipboardButtonPressed(window);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putClipboardContent(OvraPluginAPI_Context* ctx, const char* text) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    // Checked before the context sees the text; an empty string passes.
    REQUIRE(text != nullptr);
    contextOf(ctx).putClipboardContent(text);
    API_FRAME_END
}

// The cleanup callback and its data are handed over together and not called here, so this function
// does not decide when the file may be removed.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putFileDownload(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    const char* name,
    const char* path,
    OvraPluginAPI_CleanupCallback cleanup,
    void* cleanupData
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).putFileDownload(window, name, path, cleanup, cleanupData);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_startFileUpload(OvraPluginAPI_Context* ctx, uint64_t window) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    return contextOf(ctx).startFileUpload(window);
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_cancelFileUpload(OvraPluginAPI_Context* ctx, uint64_t window) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).cancelFileUpload(window);
    API_FRAME_END
}

// Needs no context, so a host can list the options before it creates one.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_getOptionDocs(
    uint64_t apiVersion,
    OvraPluginAPI_OptionDocsCallback callback,
    void* data
) {
    API_FRAME_BEGIN
    REQUIRE_API_VERSION;
    REQUIRE(callback != nullptr);
    // Calls the host once per option, in list order. The pointers refer to strings local to this
    // iteration, so the callback must copy what it wants to keep.
    for(const OptionDoc& doc : buildOptionDocs()) {
        OptionDoc copy = doc;
        callback(data, copy.name.c_str(), copy.valSpec.c_str(), copy.desc.c_str(), copy.defaultValStr.c_str());
    }
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalLogCallback(
    uint64_t apiVersion,
    OvraPluginAPI_LogCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
) {
    API_FRAME_BEGIN
    REQUIRE_API_VERSION;
    // A null callback removes the sink; data and destructorCallback are not used in that case.
    if(callback == nullptr) {
        setLogCallback(nullptr);
    } else {
        // From here on the sink owns data through its shared block, and the destructor callback
        // runs when the last copy goes.
        setLogCallback(GlobalLogCallback(callback, data, destructorCallback));
    }
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalPanicCallback(
    uint64_t apiVersion,
    OvraPluginAPI_PanicCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
) {
    API_FRAME_BEGIN
    REQUIRE_API_VERSION;
    // The same rule as for the log sink: null uninstalls, and the other two arguments are then
    // ignored.
    if(callback == nullptr) {
        setPanicCallback(nullptr);
    } else {
        setPanicCallback(GlobalPanicCallback(callback, data, destructorCallback));
    }
    API_FRAME_END
}

OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isExtensionSupported(uint64_t apiVersion, const char* name) {
    API_FRAME_BEGIN
    REQUIRE_API_VERSION;
    REQUIRE(name != nullptr);
    std::string extension = name;
    // Names must match exactly, including case. An extension added to the exports has to be listed
    // here too, or hosts that ask first will be told 0.
    return extension == "URINavigation" || extension == "PluginNavigationControlSupportQuery" ? 1 : 0;
    API_FRAME_END
}

// Belongs to the "URINavigation" extension; its callbacks are a separate struct from those given
// to ovraPluginAPI_start.
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_URINavigation_enable(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_URINavigation_Callbacks callbacks
) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    contextOf(ctx).URINavigation_enable(callbacks);
    API_FRAME_END
}

// Belongs to the "PluginNavigationControlSupportQuery" extension; the answer is the context's own.
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_PluginNavigationControlSupportQuery_query(OvraPluginAPI_Context* ctx) {
    API_FRAME_BEGIN
    REQUIRE_CTX;
    return contextOf(ctx).PluginNavigationControlSupportQuery_query();
    API_FRAME_END
}
