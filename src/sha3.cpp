/*
 * Computes a SHA3-256 digest as a sponge. sha3Digest XORs the input into the first Rate bytes of a
 * 25-lane state and runs keccakF1600 each time that part is full. After the last byte it adds the
 * padding, permutes once more and reads the digest from the front of the state. The state is local
 * to the call, so concurrent calls don't affect each other.
 */
#include "sha3.hpp"

#include <cstdint>

namespace {

using State = std::array<std::uint64_t, 25>;

// 200 - 2 * 32 = 136 bytes take input between permutations; the other 64 are changed by the
// permutation alone.
constexpr std::size_t Rate = 200 - 2 * HashLength;

constexpr std::array<std::uint64_t, 24> RoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotation offsets and lane order of the combined rho and pi steps, walking
// the lanes from (1, 0).
constexpr std::array<int, 24> RhoOffsets = {
    1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 2, 14, 27, 41, 56, 8, 25, 43, 62, 18, 39, 61, 20, 44,
};
constexpr std::array<int, 24> PiLanes = {
    10, 7, 11, 17, 18, 3, 5, 16, 8, 21, 24, 4, 15, 23, 19, 13, 12, 2, 20, 14, 22, 9, 6, 1,
};

// bits must be 1 to 63, as 0 would shift by 64, which is undefined.
std::uint64_t rotateLeft(std::uint64_t value, int bits) {
    return (value << bits) | (value >> (64 - bits));
}

void keccakF1600(State& a) {
    for(std::uint64_t roundConstant : RoundConstants) {
        std::array<std::uint64_t, 5> c;
        for(int x = 0; x < 5; ++x) {
            c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        }
        for(int x = 0; x < 5; ++x) {
            std::uint64_t d = c[(x + 4) % 5] ^ rotateLeft(c[(x + 1) % 5], 1);
            for(int y = 0; y < 25; y += 5) {
                a[y + x] ^= d;
            }
        }

        // Follows one cycle through 24 lanes: a[1] goes to a[10] rotated by 1, the old a[10] to
        // a[7] rotated by 3, and the last step fills a[1]. a[0] stays in place.
        std::uint64_t carried = a[1];
        for(int i = 0; i < 24; ++i) {
            std::uint64_t next = a[PiLanes[i]];
            a[PiLanes[i]] = rotateLeft(carried, RhoOffsets[i]);
            carried = next;
        }

        // Each row is copied first because a new lane needs the old values of the next two.
        for(int y = 0; y < 25; y += 5) {
            std::array<std::uint64_t, 5> row;
            for(int x = 0; x < 5; ++x) {
                row[x] = a[y + x];
            }
            for(int x = 0; x < 5; ++x) {
                a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
            }
        }

        a[0] ^= roundConstant;
    }
}

// Lanes fill from the low byte on any host: byte 9 lands in bits 8 to 15 of lane 1.
void xorByte(State& state, std::size_t pos, unsigned char byte) {
    state[pos / 8] ^= (std::uint64_t)byte << (8 * (pos % 8));
}

}

std::array<unsigned char, HashLength> sha3Digest(std::string_view data) {
    State state = {};
    std::size_t pos = 0;
    for(char ch : data) {
        xorByte(state, pos, (unsigned char)ch);
        if(++pos == Rate) {
            keccakF1600(state);
            pos = 0;
        }
    }
    // pos is below Rate here, so the padding fits. At pos 135 both padding bytes share one place
    // and give 0x86.
    xorByte(state, pos, 0x06);
    xorByte(state, Rate - 1, 0x80);
    keccakF1600(state);

    std::array<unsigned char, HashLength> digest;
    for(std::size_t i = 0; i < HashLength; ++i) {
        digest[i] = (unsigned char)(state[i / 8] >> (8 * (i % 8)));
    }
    return digest;
}
