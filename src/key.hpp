#pragma once

// Key codes: a positive code is a character's Unicode scalar value, a negative
// one is minus the virtual-key code of one of 34 other keys.

#include <vector>

// The 34 valid negative codes, ascending.
std::vector<int> createNonCharKeyList();

extern const std::vector<int> nonCharKeys;

bool isValidKey(int key);

// The UTF-8 bytes that a key types.
struct KeyUTF8 {
    char bytes[4];
    int length;
};

// The key's UTF-8 encoding, no bytes for a non-character key; an invalid key is fatal.
KeyUTF8 keyToUTF8(int key);
