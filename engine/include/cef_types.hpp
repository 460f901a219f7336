#pragma once

// Plain CEF records and constants that browsers, handlers and the start-up use.

#include <cstdint>
#include <vector>

#include "cef_string.hpp"

template <class T>
using CefRawPtr = T*;

using cef_color_t = uint32_t;
using CefWindowHandle = unsigned long;
using CefEventHandle = void*;

struct CefRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    CefRect() = default;
    CefRect(int x, int y, int width, int height) : x(x), y(y), width(width), height(height) {}
    void Set(int newX, int newY, int newWidth, int newHeight) {
        x = newX;
        y = newY;
        width = newWidth;
        height = newHeight;
    }
    bool operator==(const CefRect&) const = default;
};

struct CefScreenInfo {
    float device_scale_factor = 1.0f;
    int depth = 24;
    int depth_per_component = 8;
    bool is_monochrome = false;
    CefRect rect;
    CefRect available_rect;
};

enum cef_paint_element_type_t {
    PET_VIEW = 0,
    PET_POPUP,
};
using PaintElementType = cef_paint_element_type_t;

enum cef_mouse_button_type_t {
    MBT_LEFT = 0,
    MBT_MIDDLE,
    MBT_RIGHT,
};
using MouseButtonType = cef_mouse_button_type_t;

enum cef_event_flags_t : uint32_t {
    EVENTFLAG_NONE = 0,
    EVENTFLAG_CAPS_LOCK_ON = 1 << 0,
    EVENTFLAG_SHIFT_DOWN = 1 << 1,
    EVENTFLAG_CONTROL_DOWN = 1 << 2,
    EVENTFLAG_ALT_DOWN = 1 << 3,
    EVENTFLAG_LEFT_MOUSE_BUTTON = 1 << 4,
    EVENTFLAG_MIDDLE_MOUSE_BUTTON = 1 << 5,
    EVENTFLAG_RIGHT_MOUSE_BUTTON = 1 << 6,
    EVENTFLAG_COMMAND_DOWN = 1 << 7,
};

struct CefMouseEvent {
    int x = 0;
    int y = 0;
    uint32_t modifiers = 0;
};

enum cef_key_event_type_t {
    KEYEVENT_RAWKEYDOWN = 0,
    KEYEVENT_KEYDOWN,
    KEYEVENT_KEYUP,
    KEYEVENT_CHAR,
};

struct CefKeyEvent {
    cef_key_event_type_t type = KEYEVENT_RAWKEYDOWN;
    uint32_t modifiers = 0;
    int windows_key_code = 0;
    int native_key_code = 0;
    int is_system_key = 0;
    char16_t character = 0;
    char16_t unmodified_character = 0;
    int focus_on_editable_field = 0;
};

// Network error codes as load errors report them.
enum cef_errorcode_t {
    ERR_NONE = 0,
    ERR_FAILED = -2,
    ERR_ABORTED = -3,
    ERR_INVALID_ARGUMENT = -4,
    ERR_INVALID_HANDLE = -5,
    ERR_FILE_NOT_FOUND = -6,
    ERR_TIMED_OUT = -7,
    ERR_ACCESS_DENIED = -10,
    ERR_BLOCKED_BY_CLIENT = -20,
    ERR_BLOCKED_BY_RESPONSE = -27,
    ERR_CONNECTION_CLOSED = -100,
    ERR_CONNECTION_RESET = -101,
    ERR_CONNECTION_REFUSED = -102,
    ERR_CONNECTION_ABORTED = -103,
    ERR_CONNECTION_FAILED = -104,
    ERR_NAME_NOT_RESOLVED = -105,
    ERR_INTERNET_DISCONNECTED = -106,
    ERR_ADDRESS_UNREACHABLE = -109,
    ERR_PROXY_CONNECTION_FAILED = -130,
    ERR_CERT_COMMON_NAME_INVALID = -200,
    ERR_CERT_DATE_INVALID = -201,
    ERR_CERT_AUTHORITY_INVALID = -202,
    ERR_INVALID_URL = -300,
    ERR_DISALLOWED_URL_SCHEME = -301,
    ERR_UNKNOWN_URL_SCHEME = -302,
    ERR_UNSAFE_PORT = -312,
    ERR_TOO_MANY_REDIRECTS = -310,
    ERR_EMPTY_RESPONSE = -324,
    ERR_INVALID_RESPONSE = -320,
    ERR_HTTP_RESPONSE_CODE_FAILURE = -379,
};
using ErrorCode = cef_errorcode_t;

enum cef_transition_type_t {
    TT_LINK = 0,
    TT_EXPLICIT = 1,
    TT_AUTO_SUBFRAME = 3,
    TT_MANUAL_SUBFRAME = 4,
    TT_FORM_SUBMIT = 7,
    TT_RELOAD = 8,
};
using TransitionType = cef_transition_type_t;

enum cef_window_open_disposition_t {
    WOD_UNKNOWN = 0,
    WOD_CURRENT_TAB,
    WOD_SINGLETON_TAB,
    WOD_NEW_FOREGROUND_TAB,
    WOD_NEW_BACKGROUND_TAB,
    WOD_NEW_POPUP,
    WOD_NEW_WINDOW,
};
using WindowOpenDisposition = cef_window_open_disposition_t;

// Mouse cursor shapes (cef_cursor_type_t); the engine reports pointer, hand
// and I-beam. Of type int, so that a shape the host does not know is still a
// value it can compare.
enum cef_cursor_type_t : int {
    CT_POINTER = 0,
    CT_CROSS,
    CT_HAND,
    CT_IBEAM,
    CT_WAIT,
    CT_HELP,
    CT_NONE = 37,
    CT_CUSTOM = 45,
};
using CefCursorHandle = unsigned long;

// A custom cursor's image: never reported here.
struct CefCursorInfo {
    float image_scale_factor = 1;
    const void* buffer = nullptr;
};

// What a page's file chooser asks for (cef_file_dialog_mode_t).
enum cef_file_dialog_mode_t {
    FILE_DIALOG_OPEN = 0,
    FILE_DIALOG_OPEN_MULTIPLE,
    FILE_DIALOG_OPEN_FOLDER,
    FILE_DIALOG_SAVE,
};

// How a browser is shown: only windowless (off-screen) browsers exist here.
class CefWindowInfo {
public:
    void SetAsWindowless(CefWindowHandle parent) {
        windowless_rendering_enabled = 1;
        parent_window = parent;
    }

    int windowless_rendering_enabled = 0;
    CefWindowHandle parent_window = 0;
};

struct CefBrowserSettings {
    // Frames per second wished for; 0 lets the engine decide.
    int windowless_frame_rate = 0;
    // ARGB; 0 leaves the engine's default (CefSettings::background_color).
    cef_color_t background_color = 0;
};

struct CefPopupFeatures {
    int x = 0;
    int xSet = 0;
    int y = 0;
    int ySet = 0;
    int width = 0;
    int widthSet = 0;
    int height = 0;
    int heightSet = 0;
    int isPopup = 0;
};

struct CefMainArgs {
    CefMainArgs() = default;
    CefMainArgs(int argc, char** argv) : argc(argc), argv(argv) {}

    int argc = 0;
    char** argv = nullptr;
};

struct CefSettings {
    int no_sandbox = 0;
    int multi_threaded_message_loop = 0;
    int windowless_rendering_enabled = 0;
    int command_line_args_disabled = 0;
    // The browser's data folder; empty keeps no data on disk.
    CefString cache_path;
    // Empty keeps the engine's own user agent.
    CefString user_agent;
    int log_severity = 0;
    // ARGB page background where a page sets none; 0 is opaque white.
    cef_color_t background_color = 0;
};
