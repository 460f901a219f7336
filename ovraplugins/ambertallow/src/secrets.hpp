#pragma once

// The unguessable values that reach clients, and comparing them without
// leaking where they differ. Any thread.

#include <cstdint>
#include <string>
#include <vector>

namespace ambertallow {

// Draws the unguessable values that reach clients: path tokens, form tokens
// and key masks. Every value comes fresh from the system's cryptographic
// source; nothing is kept.
class SecretGenerator {
public:
    SecretGenerator();

    // 32 symbols, each uniform over 0-9, a-z and A-Z.
    std::string generateCSRFToken();

    // 2000 to 2500 elements (uniform length), each uniform over 0 to 255.
    std::vector<int> generateSnakeOilKeyCipherKey();
};

// A value uniform over 0 to bound - 1 from the cryptographic source. Any thread.
uint32_t secureRandomBelow(uint32_t bound);

// True when both strings have the same length and bytes. The time depends only
// on the lengths, never on where the strings differ. Any thread.
bool constantTimeEquals(std::string a, std::string b);

}
