/*
 * Keeps characters and special keys apart in one int by sign: characters are positive code points,
 * special keys negated key codes, looked up by binary search.
 */
#include "key.hpp"

#include "common.hpp"

#include <algorithm>

namespace ambertallow {

std::vector<int> createNonCharKeyList() {
    std::vector<int> ret = {
        8, 9, 13, 16, 17, 18, 20, 27, 32, 33, 34, 35, 36, 37, 38, 39, 40,
        45, 46, 91, 93, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 144
    };
    for(int& key : ret) {
        key = -key;
    }
    std::sort(ret.begin(), ret.end());
    // After the sort the last entry is the largest, so this one check covers the whole list.
    REQUIRE(ret.back() < 0);
    return ret;
}

namespace {

std::string createNonCharKeyListString() {
    std::string ret;
    // Walking backwards from -8 to -144 gives "8,9,13,...,144".
    for(auto it = nonCharKeys.rbegin(); it != nonCharKeys.rend(); ++it) {
        if(!ret.empty()) {
            ret += ',';
        }
        ret += toString(-*it);
    }
    return ret;
}

}

// Defined in this order: the string is made from the vector.
const std::vector<int> nonCharKeys = createNonCharKeyList();
const std::string nonCharKeyListString = createNonCharKeyListString();

bool isValidKey(int key) {
    // Leaves out 0 and the surrogates 0xD800 to 0xDFFF.
    if((key > 0 && key < 0xD800) || (key > 0xDFFF && key < 0x110000)) {
        return true;
    }
    return std::binary_search(nonCharKeys.begin(), nonCharKeys.end(), key);
}

int decodeKey(int encodedKey, uint64_t eventIdx, const std::vector<int>& mask) {
    REQUIRE(!mask.empty());
    // With a mask of 3 entries, event 5 uses mask[2].
    uint32_t j = (uint32_t)eventIdx;
    return encodedKey ^ mask[j % mask.size()];
}

}
