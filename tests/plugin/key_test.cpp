/*
 * Pins down which integers count as keys and how a masked key is decoded. Characters are positive
 * code points and other keys are negated codes, kept in a sorted list that the page receives as a
 * string of positive numbers; decodeKey undoes an XOR with a mask entry chosen by event index.
 */
#include "key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

namespace ambertallow {
namespace {

TEST(Key, ValidityFollowsUnicodeScalarsAndTheListedNonCharacterKeys) {
    struct Case {
        int key;
        bool valid;
    };
    // The edges: surrogates 0xD800 to 0xDFFF and values above 0x10FFFF fail, and INT_MIN has no
    // positive counterpart in an int.
    const Case cases[] = {
        {0, false}, {1, true}, {32, true}, {-32, true}, {-31, false},
        {0xD7FF, true}, {0xD800, false}, {0xDFFF, false}, {0xE000, true},
        {0x10FFFF, true}, {0x110000, false}, {-8, true}, {-112, true}, {-123, true},
        {-124, false}, {-144, true}, {-145, false}, {INT_MIN, false}, {INT_MAX, false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(isValidKey(c.key), c.valid) << "key " << c.key;
    }
}

TEST(Key, NonCharacterKeysAreTheThirtyFourNegatedCodesAscending) {
    EXPECT_EQ(nonCharKeys.size(), 34u);
    EXPECT_TRUE(std::is_sorted(nonCharKeys.begin(), nonCharKeys.end()));
    EXPECT_EQ(nonCharKeys.front(), -144);
    EXPECT_EQ(nonCharKeys.back(), -8);
    EXPECT_EQ(nonCharKeys, createNonCharKeyList());
}

TEST(Key, ListStringGivesThePageTheKeysAscendingWithoutSpaces) {
    EXPECT_EQ(
        nonCharKeyListString,
        "8,9,13,16,17,18,20,27,32,33,34,35,36,37,38,39,40,45,46,91,93,"
        "112,113,114,115,116,117,118,119,120,121,122,123,144"
    );
}

TEST(Key, DecodingUsesTheMaskEntryOfTheEventIndex) {
    const std::vector<int> mask = {7, 200, 13};
    EXPECT_EQ(decodeKey(16 ^ 7, 0, mask), 16);
    EXPECT_EQ(decodeKey(16 ^ 200, 1, mask), 16);
    // Index 5 wraps around the three entries: 5 mod 3 is 2, so 13 applies.
    EXPECT_EQ(decodeKey(16 ^ 13, 5, mask), 16);
    // Another index takes another entry.
    EXPECT_NE(decodeKey(16 ^ 7, 1, mask), 16);
}

TEST(Key, DecodingReducesTheEventIndexToItsLow32Bits) {
    const std::vector<int> mask = {7, 200, 13};
    // (2^32 + 1) mod 3 is 2, but its low 32 bits give entry 1.
    EXPECT_EQ(decodeKey(97 ^ 200, (uint64_t(1) << 32) + 1, mask), 97);
}

}
}
