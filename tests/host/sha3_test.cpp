/*
 * Checks the SHA3-256 hex digest of seven fixed messages against known values. One parameterised
 * test body runs once for each table row, and the row's name becomes the test's name.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "data_url.hpp"

namespace {

struct DigestCase {
    const char* name;
    // Held as a std::string so that long inputs can be built by repetition, up to a million
    // letters.
    std::string message;
    // Lowercase hex, two digits a byte: 64 characters for the 32-byte digest.
    const char* digest;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print the parameter. Without
// it a failure would show the raw bytes of the struct instead of the case name.
void PrintTo(const DigestCase& digestCase, std::ostream* os) {
    *os << digestCase.name;
}

class Sha3Test : public testing::TestWithParam<DigestCase> {};

TEST_P(Sha3Test, DigestMatchesPublishedVector) {
    EXPECT_EQ(sha3HexDigest(GetParam().message), GetParam().digest);
}

// The SHA3-256 examples published with FIPS 202, and the two block edges.
INSTANTIATE_TEST_SUITE_P(
    PublishedVectors, Sha3Test,
    testing::Values(
        DigestCase{"Empty", "", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        DigestCase{"Abc", "abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        DigestCase{
            "Message448Bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
            "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"
        },
        DigestCase{
            "Message896Bits",
            "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
            "916f6061fe879741ca6469b43971dfdb28b1a32dc36cb3254e812be27aad1d18"
        },
        // One byte short of a block, where both padding bits share a byte, and one whole block.
        DigestCase{"LastByteOfBlock", std::string(135, 'a'), "8094bb53c44cfb1e67b7c30447f9a1c33696d2463ecc1d9c92538913392843c9"},
        DigestCase{"WholeBlock", std::string(136, 'a'), "3fc5559f14db8e453a0a3091edbd2bc25e11528d81c66fa570a4efdcc2695ee1"},
        DigestCase{"OneMillionA", std::string(1000000, 'a'), "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"}
    ),
    [](const testing::TestParamInfo<DigestCase>& info) { return std::string(info.param.name); }
);

}
