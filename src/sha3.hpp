#pragma once

#include <array>
#include <cstddef>
#include <string_view>

// The digest size of SHA3-256 in bytes.
constexpr std::size_t HashLength = 32;

// The SHA3-256 digest of the bytes.
std::array<unsigned char, HashLength> sha3Digest(std::string_view data);
