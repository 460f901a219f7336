#include "page/input_events.hpp"

#include <algorithm>

#include "cef_string.hpp"
#include "page/key_codes.hpp"

namespace engine {

namespace {

// Protocol button mask: left 1, right 2, middle 4.
int buttonBit(MouseButtonType type) {
    return type == MBT_LEFT ? 1 : type == MBT_RIGHT ? 2 : 4;
}

int heldButtons(uint32_t flags) {
    int ret = 0;
    ret |= (flags & EVENTFLAG_LEFT_MOUSE_BUTTON) ? 1 : 0;
    ret |= (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) ? 2 : 0;
    ret |= (flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) ? 4 : 0;
    return ret;
}

const char* buttonName(MouseButtonType type) {
    return type == MBT_LEFT ? "left" : type == MBT_RIGHT ? "right" : "middle";
}

// The button a move carries: Chromium drags (selects text, moves sliders)
// only on a move with a button, not on the held-buttons mask alone; the left
// one first, then the middle one, then the right one.
const char* movingButtonName(uint32_t flags) {
    if(flags & EVENTFLAG_LEFT_MOUSE_BUTTON) {
        return "left";
    }
    if(flags & EVENTFLAG_MIDDLE_MOUSE_BUTTON) {
        return "middle";
    }
    return (flags & EVENTFLAG_RIGHT_MOUSE_BUTTON) ? "right" : "none";
}

const char* keyEventType(cef_key_event_type_t type) {
    switch(type) {
    case KEYEVENT_RAWKEYDOWN:
        return "rawKeyDown";
    case KEYEVENT_KEYDOWN:
        return "keyDown";
    case KEYEVENT_KEYUP:
        return "keyUp";
    case KEYEVENT_CHAR:
        return "char";
    }
    return "keyUp";
}

std::string characterText(char16_t character) {
    if(character == 0) {
        return "";
    }
    return CefString(std::u16string(1, character)).ToString();
}

}

int protocolModifiers(uint32_t flags) {
    int ret = 0;
    ret |= (flags & EVENTFLAG_ALT_DOWN) ? 1 : 0;
    ret |= (flags & EVENTFLAG_CONTROL_DOWN) ? 2 : 0;
    ret |= (flags & EVENTFLAG_COMMAND_DOWN) ? 4 : 0;
    ret |= (flags & EVENTFLAG_SHIFT_DOWN) ? 8 : 0;
    return ret;
}

Json mouseClickParams(const CefMouseEvent& event, MouseButtonType type, bool mouseUp, int clickCount) {
    int buttons = heldButtons(event.modifiers);
    buttons = mouseUp ? (buttons & ~buttonBit(type)) : (buttons | buttonBit(type));
    return {{"button", buttonName(type)}, {"buttons", buttons}, {"clickCount", std::max(clickCount, 1)}};
}

Json mouseMoveParams(const CefMouseEvent& event) {
    return {{"button", movingButtonName(event.modifiers)}, {"buttons", heldButtons(event.modifiers)}};
}

Json mouseWheelParams(int deltaX, int deltaY) {
    // CEF's positive deltas scroll up and left; the protocol's down and right.
    return {{"deltaX", -deltaX}, {"deltaY", -deltaY}};
}

Json keyEventParams(const CefKeyEvent& event) {
    DomKey names = domKeyFor(event.type == KEYEVENT_CHAR ? 0 : event.windows_key_code, event.character);
    Json params = {
        {"type", keyEventType(event.type)},
        {"modifiers", protocolModifiers(event.modifiers)},
        {"windowsVirtualKeyCode", event.windows_key_code},
        {"nativeVirtualKeyCode", event.windows_key_code},
        {"key", names.key},
        {"code", names.code},
        {"isSystemKey", event.is_system_key != 0},
    };
    if(event.type == KEYEVENT_CHAR) {
        std::string text = characterText(event.character == 13 ? u'\r' : event.character);
        params["text"] = text;
        params["unmodifiedText"] = characterText(event.unmodified_character);
        params["key"] = text;
    }
    return params;
}

std::string clipboardCommandOf(const CefKeyEvent& event) {
    if(event.type != KEYEVENT_RAWKEYDOWN && event.type != KEYEVENT_KEYDOWN) {
        return "";
    }
    const uint32_t mods = event.modifiers & (EVENTFLAG_CONTROL_DOWN | EVENTFLAG_SHIFT_DOWN | EVENTFLAG_ALT_DOWN);
    const int key = event.windows_key_code;
    if((mods == EVENTFLAG_CONTROL_DOWN && (key == 'C' || key == 'X' || key == 0x2D)) || (mods == EVENTFLAG_SHIFT_DOWN && key == 0x2E)) {
        return "copy";
    }
    if((mods == EVENTFLAG_CONTROL_DOWN && key == 'V') || (mods == EVENTFLAG_SHIFT_DOWN && key == 0x2D)) {
        return "paste";
    }
    return "";
}

}
