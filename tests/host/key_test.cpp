/*
 * Checks which numbers are valid key codes, positive ones being Unicode characters and negative
 * ones the entries of nonCharKeys, and which UTF-8 bytes a key types.
 */
#include <csignal>

#include <gtest/gtest.h>

#include "key.hpp"

namespace {

TEST(Key, NonCharKeyListHoldsThe34KeysAscending) {
    EXPECT_EQ(nonCharKeys, (std::vector<int>{
        -144, -123, -122, -121, -120, -119, -118, -117, -116, -115, -114, -113, -112,
        -93, -91, -46, -45, -40, -39, -38, -37, -36, -35, -34, -33, -32, -27, -20, -18, -17, -16, -13, -9, -8,
    }));
}

TEST(Key, ValidityOfCharacterAndNonCharacterCodes) {
    // The cases sit on both sides of the borders: surrogates from 0xD800 to 0xDFFF are not
    // characters, 0x10FFFF is the last code point, and -124 falls into the gap between -123 and
    // -144.
    const std::pair<int, bool> cases[] = {
        {0, false}, {32, true}, {-32, true}, {-31, false}, {0xD7FF, true}, {0xD800, false}, {0xDFFF, false},
        {0xE000, true}, {0x10FFFF, true}, {0x110000, false}, {-112, true}, {-123, true}, {-124, false},
        {-144, true}, {-145, false}, {-8, true}, {-1, false}, {INT32_MIN, false}, {INT32_MAX, false},
    };
    for(auto [key, valid] : cases) {
        EXPECT_EQ(isValidKey(key), valid) << key;
    }
}

std::string typed(int key) {
    KeyUTF8 utf8 = keyToUTF8(key);
    // Built from the stored length, so a key that types nothing gives an empty string.
    return std::string(utf8.bytes, (size_t)utf8.length);
}

TEST(Key, CharacterKeysTypeTheirUTF8) {
    // Covers the code points where the encoding grows by a byte, such as 0x7F with one and 0x80
    // with two.
    const std::pair<int, std::string> cases[] = {
        {0x41, "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
        {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x1F600, "\xF0\x9F\x98\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {-13, ""}, {-32, ""},
    };
    for(const auto& [key, bytes] : cases) {
        EXPECT_EQ(typed(key), bytes) << key;
    }
}

TEST(KeyDeathTest, InvalidKeyCannotBeTyped) {
    EXPECT_EXIT(keyToUTF8(0xD800), testing::KilledBySignal(SIGABRT), "Requirement 'isValidKey\\(key\\)' failed");
    EXPECT_EXIT(keyToUTF8(0), testing::KilledBySignal(SIGABRT), "Requirement 'isValidKey\\(key\\)' failed");
}

}
