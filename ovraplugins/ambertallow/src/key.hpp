#pragma once

// The key codes that the client page sends and their decoding. Plain
// functions and read-only tables; any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace ambertallow {

// The 34 valid non-character key codes (minus a Windows virtual-key code), ascending.
std::vector<int> createNonCharKeyList();

// Built while the library loads, in this order; read-only afterwards.
extern const std::vector<int> nonCharKeys;
// The same keys as positive numbers, ascending, joined by ",".
extern const std::string nonCharKeyListString;

// A Unicode scalar value, or one of nonCharKeys.
bool isValidKey(int key);

// Undoes the page's key masking: the key XOR the mask entry of the event's
// index (its low 32 bits) modulo the mask length. The mask must not be empty.
int decodeKey(int encodedKey, uint64_t eventIdx, const std::vector<int>& mask);

}
