#pragma once

// CEF's mouse and key events as the parameters of the protocol's
// Input.dispatchMouseEvent and Input.dispatchKeyEvent.

#include <cstdint>
#include <string>

#include "cef_types.hpp"
#include "chromium/devtools_client.hpp"

namespace engine {

// Protocol modifiers of the event flags: Alt 1, Ctrl 2, Meta 4, Shift 8.
int protocolModifiers(uint32_t flags);

// A mouse event's parameters but its type, position and modifiers.
Json mouseClickParams(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount);
Json mouseMoveParams(const CefMouseEvent& event);
Json mouseWheelParams(int deltaX, int deltaY);

// A key event's parameters.
Json keyEventParams(const CefKeyEvent& event);

// The clipboard command of a key going down ("copy" for a cut too): Ctrl+C,
// Ctrl+X, Ctrl+Insert, Shift+Delete, Ctrl+V, Shift+Insert; empty for others.
std::string clipboardCommandOf(const CefKeyEvent& event);

}
