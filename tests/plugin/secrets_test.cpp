/*
 * Checks generated tokens and key masks for length, alphabet and spread, secureRandomBelow for its
 * range, and constantTimeEquals over a table of string pairs. Tests that use a SecretGenerator
 * open an APIThreadScope first, because building one and generating with one both panic without
 * it. The spread tests draw many values, count them, and compare the counts with bounds wide
 * enough that chance should not break them.
 */
#include "test_support.hpp"
#include "common.hpp"
#include "secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace ambertallow {
namespace {

bool isTokenSymbol(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

TEST(SecretGenerator, CSRFTokenHas32SymbolsOfTheAlphabet) {
    APIThreadScope apiThread;
    SecretGenerator generator;
    for(int i = 0; i < 1000; ++i) {
        std::string token = generator.generateCSRFToken();
        ASSERT_EQ(token.size(), 32u);
        ASSERT_TRUE(std::all_of(token.begin(), token.end(), isTokenSymbol)) << token;
    }
}

TEST(SecretGenerator, CSRFTokenSymbolsAreUniform) {
    APIThreadScope apiThread;
    SecretGenerator generator;
    std::map<char, int> counts;
    const int tokens = 4000;
    // 4000 tokens of 32 symbols make 128000 draws, which spread over 62 symbols give the expected
    // count used below.
    for(int i = 0; i < tokens; ++i) {
        for(char c : generator.generateCSRFToken()) {
            ++counts[c];
        }
    }
    // 2064 expected per symbol with a deviation near 45; the bounds are far
    // outside chance but catch a missing range or a biased mapping.
    ASSERT_EQ(counts.size(), 62u);
    for(const auto& [symbol, count] : counts) {
        EXPECT_GT(count, 1700) << symbol;
        EXPECT_LT(count, 2450) << symbol;
    }
}

TEST(SecretGenerator, KeyMaskHasLengthAndBytesInRange) {
    APIThreadScope apiThread;
    SecretGenerator generator;
    std::set<size_t> lengths;
    std::vector<int> byteCounts(256);
    for(int i = 0; i < 200; ++i) {
        std::vector<int> mask = generator.generateSnakeOilKeyCipherKey();
        ASSERT_GE(mask.size(), 2000u);
        ASSERT_LE(mask.size(), 2500u);
        lengths.insert(mask.size());
        for(int value : mask) {
            // The range is asserted before the value serves as an index, since anything outside 0
            // to 255 would write beyond byteCounts.
            ASSERT_GE(value, 0);
            ASSERT_LE(value, 255);
            ++byteCounts[value];
        }
    }
    // There are 501 possible lengths, so 200 even draws should give about 165 different ones; a
    // fixed length fails here.
    EXPECT_GT(lengths.size(), 100u);
    // About 1760 draws of each value are expected.
    for(int value = 0; value < 256; ++value) {
        EXPECT_GT(byteCounts[value], 1400) << value;
        EXPECT_LT(byteCounts[value], 2150) << value;
    }
}

TEST(SecretGenerator, GeneratorsInOneProcessGiveDifferentTokens) {
    APIThreadScope apiThread;
    SecretGenerator first;
    SecretGenerator second;
    EXPECT_NE(first.generateCSRFToken(), second.generateCSRFToken());
    EXPECT_NE(first.generateCSRFToken(), first.generateCSRFToken());
    EXPECT_NE(first.generateSnakeOilKeyCipherKey(), second.generateSnakeOilKeyCipherKey());
}

TEST(SecretGenerator, SecureRandomBelowCoversEveryValueOfASmallRange) {
    std::vector<int> counts(5);
    for(int i = 0; i < 5000; ++i) {
        uint32_t value = secureRandomBelow(5);
        ASSERT_LT(value, 5u);
        ++counts[value];
    }
    // 1000 of each value are expected with a deviation near 28, so the bounds lie about seven
    // deviations away.
    for(int count : counts) {
        EXPECT_GT(count, 800);
        EXPECT_LT(count, 1200);
    }
    EXPECT_EQ(secureRandomBelow(1), 0u);
}

TEST(SecretGeneratorDeathTest, UseOutsideAnAPICallPanics) {
    EXPECT_DEATH({ SecretGenerator generator; }, "REQUIRE_API_THREAD failed");
    std::unique_ptr<SecretGenerator> generator;
    {
        // The scope ends before the calls below, so they must fail on their own thread check and
        // not on the constructor's.
        APIThreadScope apiThread;
        generator = std::make_unique<SecretGenerator>();
    }
    EXPECT_DEATH(generator->generateCSRFToken(), "REQUIRE_API_THREAD failed");
    EXPECT_DEATH(generator->generateSnakeOilKeyCipherKey(), "REQUIRE_API_THREAD failed");
}

struct EqualsCase {
    std::string a;
    std::string b;
    bool equal;
};

class ConstantTimeEqualsTest : public testing::TestWithParam<EqualsCase> {};

TEST_P(ConstantTimeEqualsTest, ComparesLengthAndBytes) {
    const EqualsCase& c = GetParam();
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
    // The swapped call makes each row with unequal lengths cover a shorter first and a shorter
    // second argument.
    EXPECT_EQ(constantTimeEquals(c.b, c.a), c.equal);
}

// The rows built with an explicit length hold zero bytes: "a\0" of length 2 must differ from "a",
// which a comparison stopping at the first zero byte would miss. The last row differs in the top
// bit of one byte only.
INSTANTIATE_TEST_SUITE_P(Table, ConstantTimeEqualsTest, testing::Values(
    EqualsCase{"", "", true},
    EqualsCase{"abc", "abc", true},
    EqualsCase{"abc", "abd", false},
    EqualsCase{"xbc", "abc", false},
    EqualsCase{"abc", "abcd", false},
    EqualsCase{"", "a", false},
    EqualsCase{std::string("a\0", 2), "a", false},
    EqualsCase{std::string("\0\0", 2), "", false},
    EqualsCase{"user:pass\xff", "user:pass\xff", true},
    EqualsCase{"user:pass\xff", "user:pass\x7f", false}
), test::CaseIndexName());

}
}
