#pragma once

// Base64 and URI escaping as CEF offers them.

#include <cstddef>

#include "cef_base.hpp"
#include "cef_string.hpp"
#include "cef_values.hpp"

// What CefURIDecode unescapes; flags, combined with '|'.
enum cef_uri_unescape_rule_t {
    // Nothing is unescaped.
    UU_NONE = 0,
    // Every escape except those of the characters that the flags below guard.
    UU_NORMAL = 1,
    // Also %20.
    UU_SPACES = 2,
    // Also / and \.
    UU_PATH_SEPARATORS = 4,
    // Also # % & + ; = ?
    UU_URL_SPECIAL_CHARS_EXCEPT_PATH_SEPARATORS = 8,
    // Also the control characters 0x00 to 0x1F and 0x7F.
    UU_SPOOFING_AND_CONTROL_CHARS = 16,
    // A literal + becomes a space.
    UU_REPLACE_PLUS_WITH_SPACE = 32,
};

// Standard base64 (RFC 4648 alphabet, padded with '=').
CefString CefBase64Encode(const void* data, size_t dataSize);

// Decodes padded standard base64 of the UTF-8 form of the text; null when the
// text is not canonical base64 or decodes to no bytes.
CefRefPtr<CefBinaryValue> CefBase64Decode(const CefString& data);

// Escapes every byte of the UTF-8 form except letters, digits and -_.!~*'() as
// %XX (upper-case hex); with usePlus a space becomes '+' instead of %20.
CefString CefURIEncode(const CefString& text, bool usePlus);

// Unescapes %XX escapes (either letter case) by the rule. With convertToUTF8 a
// result that is not valid UTF-8 gives the text back unchanged; without it the
// bytes are taken as UTF-8 as they are.
CefString CefURIDecode(const CefString& text, bool convertToUTF8, cef_uri_unescape_rule_t unescapeRule);
