#pragma once

// The DOM names of a Windows virtual-key code, as the protocol's key events
// want them.

#include <string>

namespace engine {

struct DomKey {
    // The key value ("a", "Enter", "ArrowLeft"); empty when unknown.
    std::string key;
    // The physical key ("KeyA", "Enter", "ArrowLeft"); empty when unknown.
    std::string code;
};

// character is the text the key types (0 for none); it gives the key value of
// character keys.
DomKey domKeyFor(int windowsKeyCode, char16_t character);

}
