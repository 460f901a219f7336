#pragma once

// CEF's string: UTF-16 inside, converted from and to UTF-8 and wide strings.
// Malformed input (bad UTF-8, lone surrogates, values beyond U+10FFFF) becomes
// U+FFFD in the conversions.

#include <string>

class CefString {
public:
    CefString() = default;
    CefString(const std::string& utf8);
    CefString(const char* utf8);
    CefString(const std::wstring& wide);
    CefString(const wchar_t* wide);
    CefString(std::u16string utf16);
    CefString(const char16_t* utf16);

    std::string ToString() const;
    std::wstring ToWString() const;

    const char16_t* c_str() const { return str_.c_str(); }
    // The length in UTF-16 code units.
    size_t length() const { return str_.size(); }
    bool empty() const { return str_.empty(); }
    void clear() { str_.clear(); }

    bool operator==(const CefString& other) const { return str_ == other.str_; }
    bool operator<(const CefString& other) const { return str_ < other.str_; }

private:
    std::u16string str_;
};
