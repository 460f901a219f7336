/*
 * ovra_plugin_api.h -- the Ovra plug-in API.
 *
 * This header is the whole contract between a host program (such as
 * `wandelcroft`, which runs a browser engine off-screen) and a user-interface
 * plug-in (such as `ambertallow`, which serves the host's browser windows to
 * remote clients). Nothing else crosses between the two: no class, no
 * exception, no object of either side's runtime library. A host or a plug-in
 * written against this header alone must work with any counterpart written
 * against the same API version.
 *
 * OVERVIEW
 *
 * The plug-in is a shared library. It exports the plain C functions declared
 * below under their undecorated names; the host loads the library at run
 * time and binds the functions by name (dlsym / GetProcAddress), using the
 * ..._Func pointer types declared next to each function. In the other
 * direction the host hands the plug-in a table of callbacks
 * (OvraPluginAPI_Callbacks) when it starts a context. Optional parts of the
 * API, the extensions, are negotiated by name with
 * ovraPluginAPI_isExtensionSupported.
 *
 * All functions and callbacks use the platform's default C calling convention.
 *
 * ORDER OF CALLS (one library, one context)
 *
 *  1. Load the library. ovraPluginAPI_isAPIVersionSupported(
 *     OVRA_PLUGIN_API_VERSION) must return 1; otherwise use nothing else.
 *  2. Bind the required functions. Ask ovraPluginAPI_isExtensionSupported for
 *     each extension name ("URINavigation",
 *     "PluginNavigationControlSupportQuery", "WindowTitle", "ZoomInput") and
 *     bind the functions of each supported one only.
 *  3. Optionally install the log and panic sinks
 *     (ovraPluginAPI_setGlobalLogCallback, ovraPluginAPI_setGlobalPanicCallback).
 *     These, ovraPluginAPI_getOptionDocs, ovraPluginAPI_createVersionString
 *     and ovraPluginAPI_createCreditsString need no context.
 *  4. ovraPluginAPI_initContext creates a context. It is PENDING.
 *  5. While pending: ovraPluginAPI_PluginNavigationControlSupportQuery_query
 *     may be asked, and the extension enable functions are called, each at
 *     most once.
 *  6. ovraPluginAPI_start hands over the callbacks. The context is RUNNING.
 *  7. While running: the plug-in calls eventNotify; the host answers by
 *     calling ovraPluginAPI_pumpEvents on its API thread, and the plug-in
 *     makes all its other callbacks inside that call. The host calls the
 *     window functions as its windows change.
 *  8. ovraPluginAPI_shutdown, once. The plug-in closes its windows (calling
 *     closeWindow for each) and finishes its work; the context stays running
 *     until the plug-in calls shutdownComplete from inside a later
 *     ovraPluginAPI_pumpEvents. After that the context is SHUT DOWN: it makes
 *     no more callbacks, and the host calls none of its functions except
 *     ovraPluginAPI_destroyContext.
 *  9. ovraPluginAPI_destroyContext, only for a pending or shut-down context.
 *     (A host may destroy a context that it never started.)
 * 10. Unload the library. The plug-in drops its log and panic sinks and calls
 *     their destructor functions during the unload.
 *
 * THREADS
 *
 * - The thread that executes a call concerning a context is that context's
 *   API thread for the duration of the call. Calls concerning one context
 *   must never overlap; in practice the host makes all of them on one thread.
 * - No function that takes a context may be called from inside a callback,
 *   nor while the same thread is already inside such a call for any context.
 *   The context-free functions (ovraPluginAPI_isAPIVersionSupported,
 *   ovraPluginAPI_createVersionString, ovraPluginAPI_createCreditsString,
 *   ovraPluginAPI_malloc, ovraPluginAPI_free, ovraPluginAPI_getOptionDocs,
 *   ovraPluginAPI_setGlobalLogCallback, ovraPluginAPI_setGlobalPanicCallback,
 *   ovraPluginAPI_isExtensionSupported) may be called at any time from any
 *   thread, also concurrently and from inside callbacks.
 * - Every callback of OvraPluginAPI_Callbacks and of the extensions, except
 *   eventNotify, is made on the thread that is executing
 *   ovraPluginAPI_pumpEvents for that context, from inside that call.
 * - eventNotify may come from any thread, at any time between
 *   ovraPluginAPI_start and shutdownComplete, also from inside a call the
 *   host is making. It must only record the request and return.
 * - An answer that needs an API call is posted by the host and made after
 *   the callback (and the pump) has returned.
 * - No exception or other unwinding crosses the API in either direction:
 *   each side catches everything at its boundary and treats it as fatal.
 *
 * STRINGS AND MEMORY
 *
 * - All texts are NUL-terminated UTF-8.
 * - A text passed as an argument (`const char*`) is borrowed: it is valid
 *   only for the duration of the call, and the receiver copies what it keeps.
 * - A text out argument (`char**`) receives a pointer to a text that the
 *   callee allocated; ownership passes to the caller.
 * - All memory whose ownership crosses the API, in either direction, comes
 *   from the plug-in's allocator and goes back to it: texts that the plug-in
 *   returns are freed by the host with ovraPluginAPI_free; texts that the
 *   host returns from callbacks are allocated with ovraPluginAPI_malloc and
 *   freed by the plug-in. Neither side frees the other's memory with its own
 *   allocator.
 *
 * FAILURES
 *
 * Misuse of the API is a broken invariant and fatal on both sides (the
 * process ends): a wrong API version where one is required, a null context,
 * a call in the wrong state, overlapping or nested calls, a callback outside
 * ovraPluginAPI_pumpEvents, a result or enumeration value outside its allowed
 * values, naming a window that is not open. Failures that can happen in
 * normal operation are results: a null context with a reason from
 * ovraPluginAPI_initContext, 0 with a reason from createWindow and
 * ovraPluginAPI_createPopupWindow, 0 from the queries.
 *
 * WINDOWS
 *
 * A window is named by a window handle: a uint64_t, never 0, chosen by the
 * host (returned from createWindow / createWindowWithURI for windows the
 * plug-in asks for; passed to ovraPluginAPI_createPopupWindow for popups).
 * A window is open from then until either side closes it (the closeWindow
 * callback or ovraPluginAPI_closeWindow); only open windows may be named.
 *
 * KEY CODES
 *
 * A key (keyDown, keyUp) is an int32_t: a value greater than 0 is a Unicode
 * scalar value (a character); a value less than 0 is minus a Windows
 * virtual-key code, and only these 34 are valid: 8, 9, 13, 16, 17, 18, 20,
 * 27, 32 to 40, 45, 46, 91, 93, 112 to 123 and 144.
 */

#ifndef OVRA_PLUGIN_API_H
#define OVRA_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>

/*
 * OVRA_PLUGIN_API_EXPORT: put in front of every exported function of the API.
 * It gives the function C linkage (unmangled name) in C++ and makes it
 * visible from outside the shared library, also when the plug-in is built
 * with hidden default visibility.
 */
#ifdef __cplusplus
#  if defined(_WIN32)
#    define OVRA_PLUGIN_API_EXPORT extern "C" __declspec(dllexport)
#  elif defined(__GNUC__)
#    define OVRA_PLUGIN_API_EXPORT extern "C" __attribute__((visibility("default")))
#  else
#    define OVRA_PLUGIN_API_EXPORT extern "C"
#  endif
#else
#  if defined(_WIN32)
#    define OVRA_PLUGIN_API_EXPORT __declspec(dllexport)
#  elif defined(__GNUC__)
#    define OVRA_PLUGIN_API_EXPORT __attribute__((visibility("default")))
#  else
#    define OVRA_PLUGIN_API_EXPORT
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The API version described by this header. Every function that takes an
 * apiVersion argument must be called with exactly this value (compared in
 * all 64 bits); any other value is fatal in the plug-in.
 *
 * A plug-in and a host work together only when they agree on this number
 * exactly: the host first asks ovraPluginAPI_isAPIVersionSupported and uses
 * nothing else unless the answer is 1. A different number means a different,
 * incompatible contract (names, signatures, struct layouts, constant values
 * or calling rules changed); there is no compatibility between versions.
 * Optional features are added as extensions, negotiated by name, without
 * changing the version.
 */
#define OVRA_PLUGIN_API_VERSION 2000000

/* ------------------------------------------------------------------------
 * Enumerations. Each is int-sized. Values other than the listed ones are
 * never sent.
 * ---------------------------------------------------------------------- */

/* Level of a log message that the plug-in sends to the host's log function.
 * A host that receives another value logs a warning and treats the message
 * as information. */
typedef enum OvraPluginAPI_LogLevel {
    OVRA_PLUGIN_API_LOG_LEVEL_INFO = 100,
    OVRA_PLUGIN_API_LOG_LEVEL_WARNING = 200,
    OVRA_PLUGIN_API_LOG_LEVEL_ERROR = 300
} OvraPluginAPI_LogLevel;

/* Mouse cursor shape over a window (ovraPluginAPI_setWindowCursor). Another
 * value is fatal in the plug-in. */
typedef enum OvraPluginAPI_MouseCursor {
    OVRA_PLUGIN_API_MOUSE_CURSOR_NORMAL = 0, /* arrow */
    OVRA_PLUGIN_API_MOUSE_CURSOR_HAND = 1,   /* pointing hand, over links */
    OVRA_PLUGIN_API_MOUSE_CURSOR_TEXT = 2    /* text insertion bar */
} OvraPluginAPI_MouseCursor;

/* Zoom request of the ZoomInput extension (zoomInput callback). Another
 * value is fatal in the host. */
typedef enum OvraPluginAPI_ZoomInputCommand {
    OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_IN = 0,    /* zoom the page in */
    OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_OUT = 1,   /* zoom the page out */
    OVRA_PLUGIN_API_ZOOM_INPUT_COMMAND_ZOOM_RESET = 2  /* back to the initial zoom */
} OvraPluginAPI_ZoomInputCommand;

/* ------------------------------------------------------------------------
 * The context.
 * ---------------------------------------------------------------------- */

/* Opaque handle of one plug-in context. The plug-in allocates it in
 * ovraPluginAPI_initContext and frees it in ovraPluginAPI_destroyContext;
 * in between it belongs to the host, which only holds and passes the
 * pointer. Its contents are the plug-in's own. */
typedef struct OvraPluginAPI_Context OvraPluginAPI_Context;

/* ------------------------------------------------------------------------
 * Functions passed as arguments. Each takes first the data pointer that was
 * passed together with it, unchanged.
 * ---------------------------------------------------------------------- */

/* Log function, installed by the host with ovraPluginAPI_setGlobalLogCallback.
 * Called by the plug-in from any of its threads, while it holds its log lock:
 * calls never overlap, and the function must not call into the plug-in (no
 * API call) nor unwind. location names the place in the plug-in's sources
 * as "<file>:<line>"; location and message are borrowed for the call. */
typedef void (*OvraPluginAPI_LogCallback)(
    void* data,
    OvraPluginAPI_LogLevel level,
    const char* location,
    const char* message
);

/* Panic function, installed by the host with
 * ovraPluginAPI_setGlobalPanicCallback. Called by the plug-in from any of its
 * threads, under its panic lock, when it meets a fatal error; if the
 * function returns, the plug-in then aborts the process. location
 * is "<file>:<line>"; message may be empty; both are borrowed for the call.
 * Must not call into the plug-in nor unwind. */
typedef void (*OvraPluginAPI_PanicCallback)(
    void* data,
    const char* location,
    const char* message
);

/* Destructor of the data pointer of a log or panic function. Called by the
 * plug-in exactly once for each installation with a non-null function: when
 * that function is replaced by a later call of the same setter (on the
 * calling thread, inside that call), or when the library is unloaded (on the
 * unloading thread). Runs under the sink's lock: must not call into the
 * plug-in nor unwind. */
typedef void (*OvraPluginAPI_DestructorCallback)(void* data);

/* Option documentation function, passed to ovraPluginAPI_getOptionDocs.
 * Called by the plug-in once per option it accepts, in its own order, on
 * the calling thread, before ovraPluginAPI_getOptionDocs returns. name is
 * the option's name, valSpec a short description of its value, desc its
 * description and defaultValStr its default value; all four are borrowed
 * for the call. */
typedef void (*OvraPluginAPI_OptionDocsCallback)(
    void* data,
    const char* name,
    const char* valSpec,
    const char* desc,
    const char* defaultValStr
);

/* Image receiver, passed by the plug-in to the host's fetchWindowImage
 * callback. The host calls it exactly once, before fetchWindowImage returns,
 * with the window's current image: image points to the first pixel; each
 * pixel is 4 bytes, blue, green, red and a fourth byte that carries nothing;
 * pitch is the distance between the starts of two rows, counted in pixels;
 * width and height are at least 1. The pixels are borrowed: valid only until
 * this function returns (the plug-in copies them). Not calling it, calling
 * it twice or with a width or height of 0 is fatal in the plug-in. */
typedef void (*OvraPluginAPI_PutImageCallback)(
    void* putImageData,
    const uint8_t* image,
    size_t width,
    size_t height,
    size_t pitch
);

/* File clean-up function, handed over with a file (a download offered with
 * ovraPluginAPI_putFileDownload, an upload delivered with uploadFile). The
 * receiver of the file calls it exactly once, from any thread, when it no
 * longer needs the file; after that the giver may delete it. */
typedef void (*OvraPluginAPI_CleanupCallback)(void* cleanupData);

/* ------------------------------------------------------------------------
 * The host's callbacks.
 * ---------------------------------------------------------------------- */

/*
 * The host's table of 20 callbacks, passed by value to ovraPluginAPI_start
 * together with one data pointer, callbackData, which the plug-in passes
 * back unchanged as the first argument of every callback.
 *
 * Except eventNotify, every callback is made on the thread that is executing
 * ovraPluginAPI_pumpEvents for the context, from inside that call, between
 * ovraPluginAPI_start and shutdownComplete. No callback may call a function
 * of the API that takes a context. Texts passed to a callback are borrowed
 * for the call. window is the handle of a window open in the plug-in.
 *
 * The host should set every field; a null field is fatal when the plug-in
 * needs it.
 */
typedef struct OvraPluginAPI_Callbacks {
    /* 0. The plug-in has queued work: the host must call
     * ovraPluginAPI_pumpEvents soon, on its API thread. May be called from
     * any thread, also from inside a call the host is making, while the
     * plug-in holds internal locks: it must only record the request and
     * return (repeated requests may be coalesced into one pump). */
    void (*eventNotify)(void* callbackData);

    /* 1. The shutdown begun by ovraPluginAPI_shutdown has finished. Called
     * once; no callback follows it. The context is now shut down. */
    void (*shutdownComplete)(void* callbackData);

    /* 2. A client asked for a new window. Return its new handle (not 0) and
     * leave *msg untouched; or refuse: return 0 and store in *msg a reason
     * allocated with ovraPluginAPI_malloc, which the plug-in frees. Breaking
     * either rule is fatal in the plug-in. */
    uint64_t (*createWindow)(void* callbackData, char** msg);

    /* 3. The plug-in closed the window (its client went away, or the plug-in
     * is shutting down); the handle is no longer open. Never sent for a
     * window that the host closed with ovraPluginAPI_closeWindow. */
    void (*closeWindow)(void* callbackData, uint64_t window);

    /* 4. The client's view of the window has this size in pixels; both at
     * least 1. */
    void (*resizeWindow)(void* callbackData, uint64_t window, size_t width, size_t height);

    /* 5. The host must call putImage(putImageData, image, width, height,
     * pitch) exactly once, before returning, with the window's current image
     * (see OvraPluginAPI_PutImageCallback). */
    void (*fetchWindowImage)(
        void* callbackData,
        uint64_t window,
        OvraPluginAPI_PutImageCallback putImage,
        void* putImageData
    );

    /* 6. A mouse button was pressed at x, y (window pixels). button: 0 left,
     * 1 middle, 2 right. */
    void (*mouseDown)(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);

    /* 7. A mouse button was released; arguments as for mouseDown. */
    void (*mouseUp)(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);

    /* 8. The pointer moved to x, y (window pixels). */
    void (*mouseMove)(void* callbackData, uint64_t window, int32_t x, int32_t y);

    /* 9. A double click at x, y; button as for mouseDown. */
    void (*mouseDoubleClick)(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t button);

    /* 10. Wheel motion dx, dy at x, y; dy greater than 0 scrolls down. */
    void (*mouseWheel)(void* callbackData, uint64_t window, int32_t x, int32_t y, int32_t dx, int32_t dy);

    /* 11. The pointer left the window at x, y. */
    void (*mouseLeave)(void* callbackData, uint64_t window, int32_t x, int32_t y);

    /* 12. A key was pressed. key > 0: a Unicode scalar value; key < 0: minus
     * the Windows virtual-key code of one of the 34 valid non-character keys
     * (see KEY CODES above). */
    void (*keyDown)(void* callbackData, uint64_t window, int32_t key);

    /* 13. A key was released; key as for keyDown. */
    void (*keyUp)(void* callbackData, uint64_t window, int32_t key);

    /* 14. The client's view of the window lost the input focus. */
    void (*loseFocus)(void* callbackData, uint64_t window);

    /* 15. The user asked to navigate: direction -1 back, 0 reload, 1 forward. */
    void (*navigate)(void* callbackData, uint64_t window, int32_t direction);

    /* 16. The user set the clipboard text in the client; text is borrowed
     * UTF-8. */
    void (*copyToClipboard)(void* callbackData, const char* text);

    /* 17. A client asks for the host's clipboard text. Return 1 when the host
     * will hand the text over later with ovraPluginAPI_putClipboardContent
     * (posted, after the pump has returned); 0 when it will not (the plug-in
     * answers the client at once with an empty text). Any other value is
     * fatal in the plug-in. */
    int32_t (*requestClipboardContent)(void* callbackData);

    /* 18. The client uploaded a file for a window in upload mode (see
     * ovraPluginAPI_startFileUpload); this ends the upload mode. name is the
     * file's name, path the path of the plug-in's stored copy (both UTF-8,
     * borrowed). The host must call cleanup(cleanupData) exactly once, from
     * any thread, when it no longer needs the file. */
    void (*uploadFile)(
        void* callbackData,
        uint64_t window,
        const char* name,
        const char* path,
        OvraPluginAPI_CleanupCallback cleanup,
        void* cleanupData
    );

    /* 19. The client cancelled the upload of a window in upload mode; this
     * ends the upload mode. */
    void (*cancelFileUpload)(void* callbackData, uint64_t window);
} OvraPluginAPI_Callbacks;

/* ------------------------------------------------------------------------
 * Callbacks of the extensions. Each receives first the callbackData that
 * is later given to ovraPluginAPI_start, and is called only inside
 * ovraPluginAPI_pumpEvents, under the same rules as OvraPluginAPI_Callbacks.
 * ---------------------------------------------------------------------- */

/* Extension "URINavigation": the table passed by value to
 * ovraPluginAPI_URINavigation_enable. */
typedef struct OvraPluginAPI_URINavigation_Callbacks {
    /* 0. As createWindow, for a window that starts at the address uri
     * (borrowed): a new handle (not 0) with *msg untouched, or 0 with a
     * reason in *msg allocated with ovraPluginAPI_malloc, which the plug-in
     * frees. */
    uint64_t (*createWindowWithURI)(void* callbackData, char** msg, const char* uri);

    /* 1. The client asked that the window load the address uri (borrowed). */
    void (*navigateWindowToURI)(void* callbackData, uint64_t window, const char* uri);
} OvraPluginAPI_URINavigation_Callbacks;

/* Extension "WindowTitle": passed to ovraPluginAPI_WindowTitle_enable.
 * Returns the window's current title, a text allocated with
 * ovraPluginAPI_malloc, which the plug-in frees. */
typedef char* (*OvraPluginAPI_WindowTitle_CreateWindowTitleCallback)(
    void* callbackData,
    uint64_t window
);

/* Extension "ZoomInput": passed to ovraPluginAPI_ZoomInput_enable. The user
 * asked to zoom the window's page in, out or back to normal; a command
 * outside OvraPluginAPI_ZoomInputCommand is fatal in the host. */
typedef void (*OvraPluginAPI_ZoomInput_ZoomInputCallback)(
    void* callbackData,
    uint64_t window,
    OvraPluginAPI_ZoomInputCommand command
);

/* ------------------------------------------------------------------------
 * Functions exported by the plug-in, in the order of the host's binding
 * table. 0 to 25 are required of every plug-in; 26 to 30 belong to
 * extensions and exist only when ovraPluginAPI_isExtensionSupported answers
 * 1 for the extension's name.
 *
 * Each function is followed by the type of a pointer to it
 * (OvraPluginAPI_<name without prefix>_Func), for binding by name.
 *
 * Functions that take a ctx require a non-null context (null is fatal) and
 * follow the THREADS rules above: never from inside a callback, never
 * overlapping another call for the same context.
 * ---------------------------------------------------------------------- */

/* 0. Returns 1 if the plug-in implements the API version apiVersion
 * (compared in all 64 bits), else 0. The host calls it first, with
 * OVRA_PLUGIN_API_VERSION, and uses nothing else unless it answers 1.
 * Context-free; any thread; never fails. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isAPIVersionSupported(uint64_t apiVersion);
typedef int32_t (*OvraPluginAPI_isAPIVersionSupported_Func)(uint64_t apiVersion);

/* 1. Returns a new text with one line naming the plug-in and its version.
 * The caller owns it and frees it with ovraPluginAPI_free. Context-free;
 * any thread. */
OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createVersionString(void);
typedef char* (*OvraPluginAPI_createVersionString_Func)(void);

/* 2. Returns a new text with the plug-in's credits and licence notices,
 * several lines, each ending with a newline. The caller owns it and frees it
 * with ovraPluginAPI_free. Context-free; any thread. */
OVRA_PLUGIN_API_EXPORT char* ovraPluginAPI_createCreditsString(void);
typedef char* (*OvraPluginAPI_createCreditsString_Func)(void);

/* 3. Allocates size bytes with the plug-in's allocator; returns null when
 * memory is exhausted. The host uses it for every text it hands to the
 * plug-in to keep (callback results). Context-free; any thread, also inside
 * callbacks. */
OVRA_PLUGIN_API_EXPORT void* ovraPluginAPI_malloc(size_t size);
typedef void* (*OvraPluginAPI_malloc_Func)(size_t size);

/* 4. Frees memory from the plug-in's allocator: every text the plug-in
 * returns, and memory from ovraPluginAPI_malloc. Null is allowed and does
 * nothing. Context-free; any thread, also inside callbacks. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_free(void* pointer);
typedef void (*OvraPluginAPI_free_Func)(void* pointer);

/* 5. Creates a pending context from the options and the host program's name.
 * optionNames and optionValues each point to optionCount texts; name i goes
 * with value i, in the given order; names are those that
 * ovraPluginAPI_getOptionDocs documents (without any host-side prefix).
 * With optionCount 0 both arrays may be null; otherwise null arrays or null
 * entries are fatal. programName must not be null. All texts are borrowed.
 * Returns the new context, owned by the host until
 * ovraPluginAPI_destroyContext. On failure (options the plug-in rejects)
 * returns null and, when initErrorMsgOut is not null, stores in
 * *initErrorMsgOut a reason that the caller frees with ovraPluginAPI_free;
 * with a null initErrorMsgOut the reason is lost. */
OVRA_PLUGIN_API_EXPORT OvraPluginAPI_Context* ovraPluginAPI_initContext(
    uint64_t apiVersion,
    const char* const* optionNames,
    const char* const* optionValues,
    size_t optionCount,
    const char* programName,
    char** initErrorMsgOut
);
typedef OvraPluginAPI_Context* (*OvraPluginAPI_initContext_Func)(
    uint64_t apiVersion,
    const char* const* optionNames,
    const char* const* optionValues,
    size_t optionCount,
    const char* programName,
    char** initErrorMsgOut
);

/* 6. Destroys a context that was never started or whose shutdown has
 * completed (shutdownComplete was called), and frees its handle. Destroying
 * a running context is fatal. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_destroyContext(OvraPluginAPI_Context* ctx);
typedef void (*OvraPluginAPI_destroyContext_Func)(OvraPluginAPI_Context* ctx);

/* 7. Starts a pending context: the plug-in takes a copy of callbacks and
 * keeps callbackData, and from now on may call them (eventNotify from any
 * thread, the others only inside ovraPluginAPI_pumpEvents). The plug-in
 * begins serving its clients. Starting twice, or after the shutdown, is
 * fatal. The thread of this call should be the host's API thread. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_start(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_Callbacks callbacks,
    void* callbackData
);
typedef void (*OvraPluginAPI_start_Func)(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_Callbacks callbacks,
    void* callbackData
);

/* 8. Begins the shutdown of a running context; called once. The plug-in
 * closes its windows (calling closeWindow for each) and stops its work
 * inside later pumps, and ends with shutdownComplete. Until then the host
 * keeps pumping; the window functions stay allowed. Calling it on a context
 * that is not running, or twice, is fatal. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_shutdown(OvraPluginAPI_Context* ctx);
typedef void (*OvraPluginAPI_shutdown_Func)(OvraPluginAPI_Context* ctx);

/* 9. Runs the plug-in's queued work on the calling thread; the host calls it
 * on its API thread soon after eventNotify, only while the context is
 * running. All callbacks except eventNotify happen only inside this call.
 * Calling it from inside a callback (nested) is fatal. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_pumpEvents(OvraPluginAPI_Context* ctx);
typedef void (*OvraPluginAPI_pumpEvents_Func)(OvraPluginAPI_Context* ctx);

/*
 * Window functions (10 to 21): only while the context is running (also
 * between ovraPluginAPI_shutdown and shutdownComplete), never from inside a
 * callback. window must be open in the plug-in; an unknown or closed handle
 * is fatal. Texts are borrowed for the call.
 */

/* 10. A page in parentWindow opened a popup, which the host wants to show
 * under the new handle popupWindow (not 0, not in use). Returns 1 when the
 * plug-in accepts it (the popup is then an open window; *msgOut untouched),
 * or 0 when it refuses (for example while shutting down), storing a reason
 * in *msgOut when msgOut is not null; the caller frees the reason with
 * ovraPluginAPI_free. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_createPopupWindow(
    OvraPluginAPI_Context* ctx,
    uint64_t parentWindow,
    uint64_t popupWindow,
    char** msgOut
);
typedef int32_t (*OvraPluginAPI_createPopupWindow_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t parentWindow,
    uint64_t popupWindow,
    char** msgOut
);

/* 11. The host closed the window; the plug-in forgets it without calling the
 * closeWindow callback back. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_closeWindow(OvraPluginAPI_Context* ctx, uint64_t window);
typedef void (*OvraPluginAPI_closeWindow_Func)(OvraPluginAPI_Context* ctx, uint64_t window);

/* 12. The window's image changed; the plug-in fetches it later, inside a
 * pump, with fetchWindowImage. One notification suffices until the image has
 * been fetched. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_notifyWindowViewChanged(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef void (*OvraPluginAPI_notifyWindowViewChanged_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 13. The mouse cursor shape over the window changed. A value outside
 * OvraPluginAPI_MouseCursor is fatal. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setWindowCursor(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    OvraPluginAPI_MouseCursor cursor
);
typedef void (*OvraPluginAPI_setWindowCursor_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    OvraPluginAPI_MouseCursor cursor
);

/* 14. Asks whether the host should show an image-quality selector for the
 * window. Returns 1 when it should: *qualityListOut receives the labels, each
 * followed by a newline (byte 10), the last one included, as a text that the
 * caller frees with ovraPluginAPI_free; *currentQualityOut receives the index
 * (from 0) of the current label. Returns 0 when it should not; both outputs
 * are then untouched. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowQualitySelectorQuery(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    char** qualityListOut,
    size_t* currentQualityOut
);
typedef int32_t (*OvraPluginAPI_windowQualitySelectorQuery_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    char** qualityListOut,
    size_t* currentQualityOut
);

/* 15. The user picked, in the host's quality selector, the label with index
 * qualityIdx of the list from ovraPluginAPI_windowQualitySelectorQuery. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowQualityChanged(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    int32_t qualityIdx
);
typedef void (*OvraPluginAPI_windowQualityChanged_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    int32_t qualityIdx
);

/* 16. Returns 1 if the host should show a clipboard button for the window,
 * 0 if not. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_windowNeedsClipboardButtonQuery(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef int32_t (*OvraPluginAPI_windowNeedsClipboardButtonQuery_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 17. The user pressed the window's clipboard button in the host's
 * interface. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_windowClipboardButtonPressed(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef void (*OvraPluginAPI_windowClipboardButtonPressed_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 18. The host's answer to a requestClipboardContent that returned 1: the
 * clipboard text (UTF-8, borrowed, not null, may be empty). Made after the
 * pump in which the request came has returned, never from inside a
 * callback. Needs no open window; an answer that no client waits for
 * changes nothing. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putClipboardContent(
    OvraPluginAPI_Context* ctx,
    const char* text
);
typedef void (*OvraPluginAPI_putClipboardContent_Func)(
    OvraPluginAPI_Context* ctx,
    const char* text
);

/* 19. Offers a downloaded file to the window's client: name is its suggested
 * file name, path the path of the file (both UTF-8, borrowed, not null).
 * The plug-in calls cleanup(cleanupData) exactly once, from any of its
 * threads, when it no longer needs the file (cleanup must not be null;
 * cleanupData is only passed back). The file must stay readable until
 * then. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_putFileDownload(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    const char* name,
    const char* path,
    OvraPluginAPI_CleanupCallback cleanup,
    void* cleanupData
);
typedef void (*OvraPluginAPI_putFileDownload_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window,
    const char* name,
    const char* path,
    OvraPluginAPI_CleanupCallback cleanup,
    void* cleanupData
);

/* 20. The page in the window wants a file from the user. Returns 1 when the
 * window enters upload mode, which ends with the uploadFile or
 * cancelFileUpload callback (or ovraPluginAPI_cancelFileUpload); 0 when an
 * upload is not possible. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_startFileUpload(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef int32_t (*OvraPluginAPI_startFileUpload_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 21. The host ends the window's upload mode itself; no callback follows. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_cancelFileUpload(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef void (*OvraPluginAPI_cancelFileUpload_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 22. Calls callback(data, name, valSpec, desc, defaultValStr) once per
 * option that the plug-in accepts, in its own order, on the calling thread,
 * before returning. callback must not be null. Context-free; any thread. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_getOptionDocs(
    uint64_t apiVersion,
    OvraPluginAPI_OptionDocsCallback callback,
    void* data
);
typedef void (*OvraPluginAPI_getOptionDocs_Func)(
    uint64_t apiVersion,
    OvraPluginAPI_OptionDocsCallback callback,
    void* data
);

/* 23. Replaces the plug-in-wide log sink (shared by all contexts) with
 * callback and data; null callback restores the plug-in's own sink, which
 * writes to standard error (data and destructorCallback are then ignored).
 * The previous installation's destructorCallback (if any) is called with its
 * data before this returns; this one's is called when it is replaced in turn
 * or when the library is unloaded. destructorCallback may be null.
 * Context-free; any thread, also while contexts run. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalLogCallback(
    uint64_t apiVersion,
    OvraPluginAPI_LogCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
);
typedef void (*OvraPluginAPI_setGlobalLogCallback_Func)(
    uint64_t apiVersion,
    OvraPluginAPI_LogCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
);

/* 24. Replaces the plug-in-wide panic sink, with the same rules as
 * ovraPluginAPI_setGlobalLogCallback. At unload the panic sink's destructor
 * runs before the log sink's. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_setGlobalPanicCallback(
    uint64_t apiVersion,
    OvraPluginAPI_PanicCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
);
typedef void (*OvraPluginAPI_setGlobalPanicCallback_Func)(
    uint64_t apiVersion,
    OvraPluginAPI_PanicCallback callback,
    void* data,
    OvraPluginAPI_DestructorCallback destructorCallback
);

/* 25. Returns 1 if the plug-in implements the extension called name (compared
 * byte for byte, case-sensitive, over its whole length), else 0. name must
 * not be null. Context-free; any thread. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_isExtensionSupported(
    uint64_t apiVersion,
    const char* name
);
typedef int32_t (*OvraPluginAPI_isExtensionSupported_Func)(
    uint64_t apiVersion,
    const char* name
);

/* 26. Extension "URINavigation": the host accepts window creation and
 * navigation with an address; the plug-in keeps a copy of callbacks and
 * calls them inside ovraPluginAPI_pumpEvents with the callbackData later
 * given to ovraPluginAPI_start. Only while the context is pending, at most
 * once; otherwise fatal. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_URINavigation_enable(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_URINavigation_Callbacks callbacks
);
typedef void (*OvraPluginAPI_URINavigation_enable_Func)(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_URINavigation_Callbacks callbacks
);

/* 27. Extension "PluginNavigationControlSupportQuery": returns 1 if the
 * plug-in gives the user navigation controls of its own, so that the host's
 * interface can do without back, forward, reload and home buttons; 0 if not.
 * Any other value is fatal in the host. Allowed in every context state, but
 * not from inside a callback. */
OVRA_PLUGIN_API_EXPORT int32_t ovraPluginAPI_PluginNavigationControlSupportQuery_query(
    OvraPluginAPI_Context* ctx
);
typedef int32_t (*OvraPluginAPI_PluginNavigationControlSupportQuery_query_Func)(
    OvraPluginAPI_Context* ctx
);

/* 28. Extension "WindowTitle": the plug-in may ask for window titles with
 * createWindowTitle, inside ovraPluginAPI_pumpEvents. Only while the context
 * is pending, at most once. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_WindowTitle_enable(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_WindowTitle_CreateWindowTitleCallback createWindowTitle
);
typedef void (*OvraPluginAPI_WindowTitle_enable_Func)(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_WindowTitle_CreateWindowTitleCallback createWindowTitle
);

/* 29. Extension "WindowTitle": the window's title changed. A window function:
 * only while running, never from inside a callback, for an open window. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_WindowTitle_notifyWindowTitleChanged(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);
typedef void (*OvraPluginAPI_WindowTitle_notifyWindowTitleChanged_Func)(
    OvraPluginAPI_Context* ctx,
    uint64_t window
);

/* 30. Extension "ZoomInput": the plug-in may send zoom commands with
 * zoomInput, inside ovraPluginAPI_pumpEvents. Only while the context is
 * pending, at most once. */
OVRA_PLUGIN_API_EXPORT void ovraPluginAPI_ZoomInput_enable(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_ZoomInput_ZoomInputCallback zoomInput
);
typedef void (*OvraPluginAPI_ZoomInput_enable_Func)(
    OvraPluginAPI_Context* ctx,
    OvraPluginAPI_ZoomInput_ZoomInputCallback zoomInput
);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* OVRA_PLUGIN_API_H */
