#include "secrets.hpp"

#include "common.hpp"

#include <openssl/rand.h>

#include <algorithm>

namespace ambertallow {

namespace {

void fillRandom(unsigned char* data, size_t size) {
    if(size > 0 && RAND_bytes(data, (int)size) != 1) {
        PANIC("Drawing random bytes from the cryptographic source failed");
    }
}

char tokenSymbol(uint32_t index) {
    if(index < 10) {
        return (char)('0' + index);
    }
    if(index < 36) {
        return (char)('a' + (index - 10));
    }
    uint32_t t = index - 36;
    REQUIRE(t < 26);
    return (char)('A' + t);
}

}

uint32_t secureRandomBelow(uint32_t bound) {
    REQUIRE(bound > 0);
    // Words at or above the largest multiple of bound would favour the low
    // results, so they are drawn again.
    uint64_t limit = (uint64_t(1) << 32) - (uint64_t(1) << 32) % bound;
    while(true) {
        unsigned char bytes[4];
        fillRandom(bytes, sizeof(bytes));
        uint32_t word = (uint32_t)bytes[0] | ((uint32_t)bytes[1] << 8) | ((uint32_t)bytes[2] << 16) | ((uint32_t)bytes[3] << 24);
        if(word < limit) {
            return word % bound;
        }
    }
}

SecretGenerator::SecretGenerator() {
    REQUIRE_API_THREAD;
}

std::string SecretGenerator::generateCSRFToken() {
    REQUIRE_API_THREAD;
    std::string token;
    for(int i = 0; i < 32; ++i) {
        token.push_back(tokenSymbol(secureRandomBelow(62)));
    }
    return token;
}

std::vector<int> SecretGenerator::generateSnakeOilKeyCipherKey() {
    REQUIRE_API_THREAD;
    size_t length = 2000 + secureRandomBelow(501);
    std::vector<unsigned char> bytes(length);
    fillRandom(bytes.data(), bytes.size());
    return std::vector<int>(bytes.begin(), bytes.end());
}

bool constantTimeEquals(std::string a, std::string b) {
    // Both strings are walked to the longer length, and a length difference
    // only marks the accumulator, so no input ends the loop early.
    size_t length = std::max(a.size(), b.size());
    volatile size_t acc = a.size() ^ b.size();
    volatile size_t i = 0;
    while(i < length) {
        size_t pos = i;
        unsigned char x = pos < a.size() ? (unsigned char)a[pos] : 0;
        unsigned char y = pos < b.size() ? (unsigned char)b[pos] : 0;
        acc = acc | (size_t)(x ^ y);
        i = pos + 1;
    }
    return acc == 0;
}

}
