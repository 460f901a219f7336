#include "system_typing.hpp"

#include <cctype>
#include <chrono>
#include <thread>

namespace e2e {

namespace {

const int ControlKeyCode = 17;
const int ControlModifier = 2;

// Letters and digits have their own key codes; other characters arrive as
// text only.
int keyCodeOf(char ch) {
    if(std::isalnum((unsigned char)ch)) {
        return std::toupper((unsigned char)ch);
    }
    return 0;
}

}

void typeText(BrowserPage& page, const std::string& text) {
    for(char ch : text) {
        std::string typed(1, ch);
        page.pressKey(keyCodeOf(ch), typed, "", typed);
    }
}

void pressEnter(BrowserPage& page) {
    page.pressKey(13, "Enter", "Enter", "\r");
}

void pressWithControl(BrowserPage& page, char letter) {
    int keyCode = std::toupper((unsigned char)letter);
    page.holdKey(ControlKeyCode, "Control", "ControlLeft", true, ControlModifier);
    page.pressKey(keyCode, std::string(1, letter), std::string("Key") + (char)keyCode, "", ControlModifier);
    page.holdKey(ControlKeyCode, "Control", "ControlLeft", false, 0);
}

void enterAddress(BrowserPage& page, const std::string& address) {
    pressWithControl(page, 'l');
    // The field takes the focus after a round trip through the plug-in and
    // the host; letters typed before that go to the page.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    typeText(page, address);
    pressEnter(page);
}

}
