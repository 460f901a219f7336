#pragma once

// Data URLs that carry the host's own pages, signed with a per-window key so
// that a page from the web cannot pose as one.

#include <optional>
#include <string>
#include <string_view>

#include "sha3.hpp"

constexpr std::string_view dataUrlPrefix = "data:text/plain;base64,";

// A fresh signing key of HashLength random bytes.
std::string generateDataURLSignKey();

// The SHA3-256 digest of the bytes as 64 lowercase hexadecimal digits.
std::string sha3HexDigest(std::string_view data);

// The data URL carrying the digest of the key and payload followed by the
// payload. The key must be HashLength bytes long.
std::string createSignedDataURL(const std::string& payload, const std::string& signKey);

// The bytes of a percent-escaped base64 text; none when it does not decode or
// decodes to nothing.
std::optional<std::string> decodeDataURLBody(const std::string& text);

// The payload of a URL made by createSignedDataURL with the same key; none for
// any other text.
std::optional<std::string> readSignedDataURL(const std::string& url, const std::string& signKey);
