/*
 * Wraps a payload in a data URL together with a digest over key and payload, and gives the payload
 * back only if that URL can be rebuilt exactly. createSignedDataURL and readSignedDataURL must be
 * given the same key, which generateDataURLSignKey makes. Nothing is stored between the calls, so
 * the caller has to keep the key.
 */
#include "data_url.hpp"

#include <random>

#include "cef_parser.hpp"
#include "common.hpp"

namespace {

constexpr size_t HexDigestLength = 2 * HashLength;

}

std::string generateDataURLSignKey() {
    std::random_device rd;
    std::string key;
    for(size_t i = 0; i < HashLength; ++i) {
        // Takes the top byte of a 32-bit value; the XOR only permutes the byte values, so their
        // distribution is unchanged.
        key.push_back((char)((rd() >> 24) ^ 0x80));
    }
    return key;
}

std::string sha3HexDigest(std::string_view data) {
    const char* hexDigits = "0123456789abcdef";
    std::string hex;
    for(unsigned char byte : sha3Digest(data)) {
        hex.push_back(hexDigits[byte >> 4]);
        hex.push_back(hexDigits[byte & 0xF]);
    }
    return hex;
}

std::string createSignedDataURL(const std::string& payload, const std::string& signKey) {
    REQUIRE(signKey.size() == HashLength);
    std::string body = sha3HexDigest(signKey + payload) + payload;
    CefString base64 = CefBase64Encode(body.data(), body.size());
    return std::string(dataUrlPrefix) + CefURIEncode(base64, false).ToString();
}

std::optional<std::string> decodeDataURLBody(const std::string& text) {
    cef_uri_unescape_rule_t everyEscape = (cef_uri_unescape_rule_t)(
        UU_NORMAL | UU_SPACES | UU_PATH_SEPARATORS | UU_URL_SPECIAL_CHARS_EXCEPT_PATH_SEPARATORS |
        UU_SPOOFING_AND_CONTROL_CHARS
    );
    CefRefPtr<CefBinaryValue> decoded = CefBase64Decode(CefURIDecode(text, false, everyEscape));
    if(!decoded || decoded->GetSize() == 0) {
        return std::nullopt;
    }
    std::string bytes(decoded->GetSize(), '\0');
    decoded->GetData(bytes.data(), bytes.size(), 0);
    return bytes;
}

std::optional<std::string> readSignedDataURL(const std::string& url, const std::string& signKey) {
    if(!url.starts_with(dataUrlPrefix)) {
        return std::nullopt;
    }
    std::optional<std::string> body = decodeDataURLBody(url.substr(dataUrlPrefix.size()));
    // A body of exactly 64 digits passes and carries an empty payload; with a shorter one substr
    // would throw.
    if(!body || body->size() < HexDigestLength) {
        return std::nullopt;
    }
    std::string payload = body->substr(HexDigestLength);
    // Comparing whole URLs rather than digests also rejects other spellings of the same bytes,
    // such as different percent-escapes.
    if(createSignedDataURL(payload, signKey) != url) {
        return std::nullopt;
    }
    return payload;
}
