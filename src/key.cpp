/*
 * Keeps a sorted table of the negative codes and accepts a key found there or within the Unicode
 * scalar ranges. The encoder runs this check first and returns early for negative codes, so its
 * bit arithmetic only meets encodable values.
 */
#include "key.hpp"

#include <algorithm>

#include "common.hpp"

std::vector<int> createNonCharKeyList() {
    std::vector<int> ret = {
        -8, -9, -13, -16, -17, -18, -20, -27,
        -32, -33, -34, -35, -36, -37, -38, -39, -40,
        -45, -46, -91, -93, -144,
    };
    for(int f = 112; f <= 123; ++f) {
        ret.push_back(-f);
    }
    // The binary search in isValidKey needs ascending order, which also puts the largest code
    // last, so that one check proves all are negative.
    std::sort(ret.begin(), ret.end());
    REQUIRE(ret.back() < 0);
    return ret;
}

const std::vector<int> nonCharKeys = createNonCharKeyList();

bool isValidKey(int key) {
    // Leaves out zero, and the surrogates 0xD800 to 0xDFFF, which have no valid UTF-8 form.
    if((key > 0 && key < 0xD800) || (key > 0xDFFF && key < 0x110000)) {
        return true;
    }
    return std::binary_search(nonCharKeys.begin(), nonCharKeys.end(), key);
}

KeyUTF8 keyToUTF8(int key) {
    REQUIRE(isValidKey(key));
    KeyUTF8 ret = {{0, 0, 0, 0}, 0};
    if(key < 0) {
        return ret;
    }
    if(key <= 0x7F) {
        ret.bytes[0] = (char)key;
        ret.length = 1;
    } else if(key <= 0x7FF) {
        // For example, 0xE9 splits into 3 and 0x29, giving the bytes C3 A9.
        ret.bytes[0] = (char)(0xC0 | (key >> 6));
        ret.bytes[1] = (char)(0x80 | (key & 0x3F));
        ret.length = 2;
    } else if(key <= 0xFFFF) {
        ret.bytes[0] = (char)(0xE0 | (key >> 12));
        ret.bytes[1] = (char)(0x80 | ((key >> 6) & 0x3F));
        ret.bytes[2] = (char)(0x80 | (key & 0x3F));
        ret.length = 3;
    } else {
        REQUIRE(key <= 0x10FFFF);
        ret.bytes[0] = (char)(0xF0 | (key >> 18));
        ret.bytes[1] = (char)(0x80 | ((key >> 12) & 0x3F));
        ret.bytes[2] = (char)(0x80 | ((key >> 6) & 0x3F));
        ret.bytes[3] = (char)(0x80 | (key & 0x3F));
        ret.length = 4;
    }
    return ret;
}
