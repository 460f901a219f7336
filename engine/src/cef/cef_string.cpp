/*
 * Converts between UTF-8, UTF-32 wide strings and the UTF-16 that CefString stores. Each
 * conversion goes through single code points: a decoder takes one from the source and moves the
 * position on, and an appender writes it in the target form. Malformed input never fails; it turns
 * into U+FFFD. Text given as UTF-16 is stored unchecked, so a lone surrogate in it is replaced
 * only when it is read out through ToString or ToWString.
 */
#include "cef_string.hpp"

#include <cstdint>

namespace {

// The wide conversions cast one wchar_t to one code point and back, which would break with 16-bit
// wide characters.
static_assert(sizeof(wchar_t) == 4, "wide strings are UTF-32 here");

constexpr char32_t replacementChar = 0xFFFD;

// Surrogates are not characters by themselves, so they are refused along with values above the
// Unicode limit.
bool isScalarValue(char32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// The code point starting at pos, advancing pos; malformed input gives U+FFFD
// and skips one byte.
char32_t decodeUTF8(const std::string& str, size_t& pos) {
    unsigned char lead = (unsigned char)str[pos++];
    if(lead < 0x80) {
        return lead;
    }
    size_t length;
    char32_t c;
    if((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        return replacementChar;
    }
    // pos already stands after the lead byte, so pos - 1 is where the sequence starts. This check
    // keeps the loop below inside the string.
    if(str.size() - (pos - 1) < length) {
        return replacementChar;
    }
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. pos is not
    // moved yet, so after a bad byte decoding resumes right behind the lead byte.
    for(size_t i = 0; i < length - 1; ++i) {
        unsigned char cont = (unsigned char)str[pos + i];
        if((cont & 0xC0) != 0x80) {
            return replacementChar;
        }
        c = (c << 6) | (cont & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. Longer spellings are
    // refused, so C0 80 does not pass as a null character but gives U+FFFD twice.
    static const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if(c < minimum[length] || !isScalarValue(c)) {
        return replacementChar;
    }
    pos += length - 1;
    return c;
}

// Expects a scalar value and does not check it; decodeUTF16, which feeds it, returns nothing else.
void appendUTF8(std::string& out, char32_t c) {
    if(c < 0x80) {
        out.push_back((char)c);
    } else if(c < 0x800) {
        out.push_back((char)(0xC0 | (c >> 6)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else if(c < 0x10000) {
        out.push_back((char)(0xE0 | (c >> 12)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (c >> 18)));
        out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (c & 0x3F)));
    }
}

void appendUTF16(std::u16string& out, char32_t c) {
    if(!isScalarValue(c)) {
        c = replacementChar;
    }
    if(c < 0x10000) {
        out.push_back((char16_t)c);
    } else {
        // The 20 bits left are split in halves: 0x1F600 becomes 0xF600, whose upper ten bits 0x3D
        // give D83D and lower ten bits 0x200 give DE00.
        c -= 0x10000;
        out.push_back((char16_t)(0xD800 | (c >> 10)));
        out.push_back((char16_t)(0xDC00 | (c & 0x3FF)));
    }
}

// The code point starting at pos, advancing pos; a lone surrogate gives U+FFFD.
char32_t decodeUTF16(const std::u16string& str, size_t& pos) {
    char16_t unit = str[pos++];
    if(unit < 0xD800 || unit > 0xDFFF) {
        return unit;
    }
    // The bounds check comes before the next unit is read, so a high surrogate at the very end
    // counts as a lone one.
    if(unit <= 0xDBFF && pos < str.size() && str[pos] >= 0xDC00 && str[pos] <= 0xDFFF) {
        char32_t c = 0x10000 + (((char32_t)unit - 0xD800) << 10) + ((char32_t)str[pos] - 0xDC00);
        ++pos;
        return c;
    }
    return replacementChar;
}

std::u16string utf8ToUTF16(const std::string& str) {
    std::u16string out;
    size_t pos = 0;
    while(pos < str.size()) {
        appendUTF16(out, decodeUTF8(str, pos));
    }
    return out;
}

std::u16string wideToUTF16(const std::wstring& str) {
    std::u16string out;
    for(wchar_t c : str) {
        appendUTF16(out, (char32_t)c);
    }
    return out;
}

}

CefString::CefString(const std::string& utf8) : str_(utf8ToUTF16(utf8)) {}

// A null pointer gives an empty string, since building std::string from null is undefined. The
// wide and UTF-16 pointer constructors do the same.
CefString::CefString(const char* utf8) : CefString(utf8 != nullptr ? std::string(utf8) : std::string()) {}

CefString::CefString(const std::wstring& wide) : str_(wideToUTF16(wide)) {}

CefString::CefString(const wchar_t* wide) : CefString(wide != nullptr ? std::wstring(wide) : std::wstring()) {}

CefString::CefString(std::u16string utf16) : str_(std::move(utf16)) {}

CefString::CefString(const char16_t* utf16) : CefString(utf16 != nullptr ? std::u16string(utf16) : std::u16string()) {}

std::string CefString::ToString() const {
    std::string out;
    size_t pos = 0;
    while(pos < str_.size()) {
        appendUTF8(out, decodeUTF16(str_, pos));
    }
    return out;
}

std::wstring CefString::ToWString() const {
    std::wstring out;
    size_t pos = 0;
    while(pos < str_.size()) {
        out.push_back((wchar_t)decodeUTF16(str_, pos));
    }
    return out;
}
