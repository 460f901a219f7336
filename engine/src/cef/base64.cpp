/*
 * Decodes base64 four characters at a time, packing their 6-bit values into one 24-bit number and
 * splitting that into three bytes. Empty text succeeds with empty output.
 */
#include "cef/base64.hpp"

#include <array>

namespace engine {

namespace {

// Each character's 6 bits, -1 outside the alphabet.
constexpr std::array<signed char, 256> base64Values = []() {
    std::array<signed char, 256> values{};
    values.fill(-1);
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for(int i = 0; i < 64; ++i) {
        values[(unsigned char)alphabet[i]] = (signed char)i;
    }
    return values;
}();

}

bool decodeBase64(std::string_view text, std::vector<unsigned char>& out) {
    if(text.size() % 4 != 0) {
        return false;
    }
    // Sized as if nothing were padded; the final resize drops the one or two bytes that padding
    // takes away.
    out.resize(text.size() / 4 * 3);
    unsigned char* to = out.data();
    for(size_t group = 0; group < text.size(); group += 4) {
        bool last = group + 4 == text.size();
        size_t padding = 0;
        // Padding counts only at the end of the last group and at most twice; any other '=' has
        // the table value -1 and fails below.
        while(last && padding < 2 && text[group + 3 - padding] == '=') {
            ++padding;
        }
        unsigned value = 0;
        for(size_t i = 0; i < 4 - padding; ++i) {
            int digit = base64Values[(unsigned char)text[group + i]];
            if(digit < 0) {
                return false;
            }
            value = (value << 6) | (unsigned)digit;
        }
        value <<= 6 * padding;
        unsigned char bytes[3] = {(unsigned char)(value >> 16), (unsigned char)(value >> 8), (unsigned char)value};
        // The bits that padding leaves over must be zero.
        if((padding == 1 && bytes[2] != 0) || (padding == 2 && (bytes[1] != 0 || bytes[2] != 0))) {
            return false;
        }
        for(size_t i = 0; i < 3 - padding; ++i) {
            *to++ = bytes[i];
        }
    }
    out.resize((size_t)(to - out.data()));
    return true;
}

}
