/*
 * Encodes and decodes Base64 and percent-escaped URI text. The URI functions work on the UTF-8
 * bytes of a string, not on its characters, so one character may become several escapes. Decoding
 * is steered by a mask of rules that says which escapes may be undone. Input that cannot be
 * decoded gives null for Base64 and the unchanged text for a URI.
 */
#include "cef_parser.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cef/base64.hpp"

namespace {

const char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char hexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if(c >= '0' && c <= '9') {
        return c - '0';
    }
    if(c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if(c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_.!~*'()", c) != nullptr;
}

// Conversion to CefString puts U+FFFD in place of malformed bytes, so only valid UTF-8 survives
// the round trip unchanged. A genuine U+FFFD in the text survives too.
bool isValidUTF8(const std::string& str) {
    return CefString(str).ToString() == str;
}

// Whether the rule lets the escape of this byte be undone.
bool mayUnescape(unsigned char c, int rule) {
    // Without UU_NORMAL no escape is undone, whatever other bits are set.
    if(rule & UU_NORMAL) {
        if(c == ' ') {
            return rule & UU_SPACES;
        }
        if(c == '/' || c == '\\') {
            return rule & UU_PATH_SEPARATORS;
        }
        if(strchr("#%&+;=?", c) != nullptr) {
            return rule & UU_URL_SPECIAL_CHARS_EXCEPT_PATH_SEPARATORS;
        }
        if(c < 0x20 || c == 0x7F) {
            return rule & UU_SPOOFING_AND_CONTROL_CHARS;
        }
        return true;
    }
    return false;
}

}

CefString CefBase64Encode(const void* data, size_t dataSize) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((dataSize + 2) / 3 * 4);
    for(size_t i = 0; i < dataSize; i += 3) {
        size_t count = std::min<size_t>(3, dataSize - i);
        unsigned value = (unsigned)bytes[i] << 16;
        if(count > 1) {
            value |= (unsigned)bytes[i + 1] << 8;
        }
        if(count > 2) {
            value |= bytes[i + 2];
        }
        for(size_t j = 0; j < 4; ++j) {
            // A group of count bytes fills count + 1 characters and the rest is padding. The
            // single byte 0x4D gives value 0x4D0000, indexes 19 and 16, and so "TQ==".
            out.push_back(j <= count ? base64Alphabet[(value >> (18 - 6 * j)) & 0x3F] : '=');
        }
    }
    return CefString(out);
}

CefRefPtr<CefBinaryValue> CefBase64Decode(const CefString& data) {
    std::vector<unsigned char> bytes;
    if(!engine::decodeBase64(data.ToString(), bytes)) {
        return nullptr;
    }
    // Data that decodes to no bytes also gives null, because Create refuses an empty value.
    return CefBinaryValue::Create(bytes.data(), bytes.size());
}

CefString CefURIEncode(const CefString& text, bool usePlus) {
    std::string out;
    for(unsigned char c : text.ToString()) {
        if(isUnreserved(c)) {
            out.push_back((char)c);
        } else if(c == ' ' && usePlus) {
            out.push_back('+');
        } else {
            // Escapes are per UTF-8 byte: U+00E9 is C3 A9 and becomes "%C3%A9".
            out.push_back('%');
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0xF]);
        }
    }
    return CefString(out);
}

CefString CefURIDecode(const CefString& text, bool convertToUTF8, cef_uri_unescape_rule_t unescapeRule) {
    std::string in = text.ToString();
    std::string out;
    for(size_t i = 0; i < in.size(); ++i) {
        // A '%' without two hex digits after it is no escape and is copied as it stands.
        if(in[i] == '%' && i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            unsigned char c = (unsigned char)(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            if(mayUnescape(c, unescapeRule)) {
                out.push_back((char)c);
                // Skips the two digits. The decoded byte is not looked at again, so an unescaped
                // "%2B" stays '+' even when plus signs become spaces.
                i += 2;
                continue;
            }
        }
        if(in[i] == '+' && (unescapeRule & UU_REPLACE_PLUS_WITH_SPACE)) {
            out.push_back(' ');
            continue;
        }
        out.push_back(in[i]);
    }
    // Escapes can produce bytes that are not UTF-8, such as a lone "%FF"; the caller then gets the
    // original text with nothing decoded.
    if(convertToUTF8 && !isValidUTF8(out)) {
        return text;
    }
    return CefString(out);
}
