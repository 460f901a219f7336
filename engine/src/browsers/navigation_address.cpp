/*
 * Cleans addresses and sorts them by scheme. The scheme tests compare with lower-case names, so
 * they need an address that has been through normalizedAddress first.
 */
#include "browsers/navigation_address.hpp"

#include <algorithm>
#include <cctype>

namespace engine {

namespace {

bool isControlOrBlank(char c) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // stripped as blanks.
    return (unsigned char)c <= 0x20;
}

size_t schemeLength(const std::string& url) {
    if(url.empty() || !std::isalpha((unsigned char)url[0])) {
        return 0;
    }
    auto inScheme = [](char c) { return std::isalnum((unsigned char)c) || c == '+' || c == '-' || c == '.'; };
    size_t end = (size_t)(std::find_if_not(url.begin(), url.end(), inScheme) - url.begin());
    // "https:" gives 5; "page.html" has no colon after the run and gives 0.
    return end < url.size() && url[end] == ':' ? end : 0;
}

}

std::string normalizedAddress(const std::string& url) {
    auto first = std::find_if_not(url.begin(), url.end(), isControlOrBlank);
    auto last = std::find_if_not(url.rbegin(), url.rend(), isControlOrBlank).base();
    std::string ret;
    // In an all-blank address first is the end and last the beginning, so the test must be < and
    // not !=.
    for(auto it = first; it < last; ++it) {
        if(*it != '\t' && *it != '\n' && *it != '\r') {
            ret += *it;
        }
    }
    std::transform(ret.begin(), ret.begin() + (std::ptrdiff_t)schemeLength(ret), ret.begin(),
                   [](char c) { return (char)std::tolower((unsigned char)c); });
    return ret;
}

std::string addressScheme(const std::string& url) {
    return url.substr(0, schemeLength(url));
}

bool isWebAddress(const std::string& url) {
    std::string scheme = addressScheme(url);
    return scheme == "http" || scheme == "https";
}

bool isInterceptedAddress(const std::string& url) {
    return isWebAddress(url) || addressScheme(url) == "file";
}

}
