/*
 * Turns a Windows virtual-key code and the typed character into the DOM's key and code strings.
 * One static table serves both: the first string of an entry is the key value and the second the
 * physical key, and an empty first string means that the key value has to come from the character.
 * Letters, digits and function keys are worked out from their ranges instead.
 */
#include "page/key_codes.hpp"

#include <map>

#include "cef_string.hpp"

namespace engine {

namespace {

// Keys that type no character, and the code of each character key.
const std::map<int, DomKey>& namedKeys() {
    static const std::map<int, DomKey> keys = {
        {8, {"Backspace", "Backspace"}}, {9, {"Tab", "Tab"}}, {13, {"Enter", "Enter"}},
        {16, {"Shift", "ShiftLeft"}}, {17, {"Control", "ControlLeft"}}, {18, {"Alt", "AltLeft"}},
        {20, {"CapsLock", "CapsLock"}}, {27, {"Escape", "Escape"}}, {32, {" ", "Space"}},
        {33, {"PageUp", "PageUp"}}, {34, {"PageDown", "PageDown"}}, {35, {"End", "End"}}, {36, {"Home", "Home"}},
        {37, {"ArrowLeft", "ArrowLeft"}}, {38, {"ArrowUp", "ArrowUp"}}, {39, {"ArrowRight", "ArrowRight"}},
        {40, {"ArrowDown", "ArrowDown"}}, {45, {"Insert", "Insert"}}, {46, {"Delete", "Delete"}},
        {91, {"Meta", "MetaLeft"}}, {93, {"ContextMenu", "ContextMenu"}}, {144, {"NumLock", "NumLock"}},
        {186, {"", "Semicolon"}}, {187, {"", "Equal"}}, {188, {"", "Comma"}}, {189, {"", "Minus"}},
        {190, {"", "Period"}}, {191, {"", "Slash"}}, {192, {"", "Backquote"}}, {219, {"", "BracketLeft"}},
        {220, {"", "Backslash"}}, {221, {"", "BracketRight"}}, {222, {"", "Quote"}},
    };
    return keys;
}

std::string codeOf(int windowsKeyCode) {
    // The virtual-key codes of letters and digits equal their ASCII characters, so 65 gives "KeyA"
    // and 48 gives "Digit0".
    if(windowsKeyCode >= 'A' && windowsKeyCode <= 'Z') {
        return std::string("Key") + (char)windowsKeyCode;
    }
    if(windowsKeyCode >= '0' && windowsKeyCode <= '9') {
        return std::string("Digit") + (char)windowsKeyCode;
    }
    // 112 gives "F1" and 123 gives "F12".
    if(windowsKeyCode >= 112 && windowsKeyCode <= 123) {
        return "F" + std::to_string(windowsKeyCode - 111);
    }
    auto named = namedKeys().find(windowsKeyCode);
    return named != namedKeys().end() ? named->second.code : "";
}

}

DomKey domKeyFor(int windowsKeyCode, char16_t character) {
    DomKey ret;
    ret.code = codeOf(windowsKeyCode);
    auto named = namedKeys().find(windowsKeyCode);
    // The table goes before the character, so 13 is "Enter" whatever it types. 186 is listed with
    // an empty key value and falls through to its character.
    if(named != namedKeys().end() && !named->second.key.empty()) {
        ret.key = named->second.key;
    } else if(windowsKeyCode >= 112 && windowsKeyCode <= 123) {
        ret.key = ret.code;
    } else if(character >= 32) {
        // A character below 32 does not get here and leaves the key value empty.
        ret.key = CefString(std::u16string(1, character)).ToString();
    }
    return ret;
}

}
