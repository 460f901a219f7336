/*
 * Turns text, Enter and Ctrl shortcuts into key events on a BrowserPage. typeText passes one char
 * at a time to a helper that picks the key for it, and enterAddress chains shortcut, typing and
 * Enter in that order. Modifiers are pressed before the key they affect and released after it.
 */
#include "system_typing.hpp"

#include <cctype>

namespace e2e {

namespace {

const int ControlKeyCode = 17;
const int ControlModifier = 2;
const int ShiftModifier = 8;

// One character with the key that types it on a US keyboard; other
// characters arrive as text only.
void typeCharacter(BrowserPage& page, char ch) {
    std::string text(1, ch);
    // The cast matters: toupper on a negative char is undefined behaviour.
    char upper = (char)std::toupper((unsigned char)ch);
    if(std::islower((unsigned char)ch)) {
        page.pressKey(upper, text, std::string("Key") + upper, text);
    } else if(std::isdigit((unsigned char)ch)) {
        page.pressKey(ch, text, std::string("Digit") + ch, text);
    } else if(ch == '.') {
        page.pressKey(190, text, "Period", text);
    } else if(ch == '/') {
        page.pressKey(191, text, "Slash", text);
    } else if(ch == ':') {
        page.holdKey(16, "Shift", "ShiftLeft", true, ShiftModifier);
        page.pressKey(186, text, "Semicolon", text, ShiftModifier);
        page.holdKey(16, "Shift", "ShiftLeft", false, 0);
    } else {
        // Upper-case letters land here too, sent with their own key code but without Shift; other
        // characters get key code 0.
        page.pressKey(std::isupper((unsigned char)ch) ? ch : 0, text, "", text);
    }
}

}

void typeText(BrowserPage& page, const std::string& text) {
    for(char ch : text) {
        typeCharacter(page, ch);
    }
}

void pressEnter(BrowserPage& page) {
    page.pressKey(13, "Enter", "Enter", "\r");
}

void pressWithControl(BrowserPage& page, char letter) {
    int keyCode = std::toupper((unsigned char)letter);
    page.holdKey(ControlKeyCode, "Control", "ControlLeft", true, ControlModifier);
    // For 'l' this sends the code of 'L' and "KeyL", with empty text.
    page.pressKey(keyCode, std::string(1, letter), std::string("Key") + (char)keyCode, "", ControlModifier);
    page.holdKey(ControlKeyCode, "Control", "ControlLeft", false, 0);
}

void enterAddress(BrowserPage& page, const std::string& address) {
    pressWithControl(page, 'l');
    typeText(page, address);
    pressEnter(page);
}

}
