#include "page/download_answers.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <vector>

#include "cef_parser.hpp"

namespace engine {

namespace {

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return (char)std::tolower((unsigned char)c); });
    return text;
}

std::string trimmed(const std::string& text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : "";
}

// The last value of the header (names in any case); empty when absent.
std::string headerValue(const Json& headers, const std::string& name) {
    std::string ret;
    for(const Json& header : headers) {
        if(lowerCase(header.value("name", "")) == name) {
            ret = header.value("value", "");
        }
    }
    // Repeated headers may come as one value, a line each.
    return ret.substr(ret.find_last_of('\n') + 1);
}

// The disposition's type, or empty when it has none (a parameter first).
std::string dispositionType(const std::string& disposition) {
    std::string type = trimmed(disposition.substr(0, disposition.find(';')));
    return type.find('=') == std::string::npos ? lowerCase(type) : "";
}

bool isAttachment(const std::string& disposition) {
    std::string type = dispositionType(disposition);
    return !type.empty() && type != "inline";
}

// The media type without parameters, in lower case; of a list, the last one,
// as Chromium takes it.
std::string mediaType(const std::string& contentType) {
    std::string last = contentType.substr(contentType.find_last_of(',') + 1);
    return lowerCase(trimmed(last.substr(0, last.find(';'))));
}

// The text types that Chromium downloads; it shows every other one.
const std::set<std::string> DownloadedTextTypes = {
    "text/calendar", "text/comma-separated-values", "text/csv", "text/directory", "text/ldif", "text/ofx",
    "text/qif", "text/rtf", "text/tab-separated-values", "text/tsv", "text/vcalendar", "text/vcard",
    "text/vnd.sun.j2me.app-descriptor", "text/x-calendar", "text/x-csv", "text/x-ms-iqy", "text/x-ms-odc",
    "text/x-ms-rqy", "text/x-qif", "text/x-vcalendar", "text/x-vcard", "text/x-vcf",
};

// The other types that Chromium shows as a page.
const std::set<std::string> ShownTypes = {
    "application/atom+xml", "application/ecmascript", "application/javascript", "application/json",
    "application/rss+xml", "application/signed-exchange", "application/vnd.apple.mpegurl", "application/x-javascript",
    "application/x-mpegurl", "application/xhtml+xml", "application/xml", "audio/aac", "audio/flac", "audio/mp3",
    "audio/mp4", "audio/mpeg", "audio/ogg", "audio/wav", "audio/webm", "audio/x-m4a", "audio/x-mpegurl", "audio/x-wav",
    "image/apng", "image/avif", "image/bmp", "image/gif", "image/jpeg", "image/jpg", "image/jxl", "image/pjpeg",
    "image/png", "image/svg+xml", "image/vnd.microsoft.icon", "image/webp", "image/x-icon", "image/x-png",
    "image/x-xbitmap", "multipart/x-mixed-replace", "video/3gpp", "video/mp4", "video/ogg", "video/webm",
    "video/x-m4v", "video/x-matroska",
};

// Whether Chromium shows an answer of this media type as a page. Without a
// valid type, or with a wildcard one, it reads the answer's first bytes and
// decides by them: those count as pages here.
bool isShownType(const std::string& type) {
    if(type.find('/') == std::string::npos || type == "*/*" || type == "text/*" || type == "unknown/unknown" ||
       type == "application/unknown") {
        return true;
    }
    if(type.starts_with("text/")) {
        return DownloadedTextTypes.count(type) == 0;
    }
    return ShownTypes.count(type) != 0 || (type.starts_with("application/") && type.ends_with("+json"));
}

// The text of a disposition after its type: its parameters.
std::string dispositionParameterText(const std::string& disposition) {
    if(dispositionType(disposition).empty()) {
        return disposition;
    }
    size_t semicolon = disposition.find(';');
    return semicolon == std::string::npos ? "" : disposition.substr(semicolon + 1);
}

// The parameters of a disposition, by lower-case name, their values unquoted.
std::vector<std::pair<std::string, std::string>> dispositionParameters(const std::string& disposition) {
    const std::string text = dispositionParameterText(disposition);
    std::vector<std::pair<std::string, std::string>> ret;
    for(size_t at = 0; at < text.size();) {
        size_t equals = text.find('=', at);
        size_t end = text.find(';', at);
        if(equals < end) {
            std::string value;
            size_t valueStart = text.find_first_not_of(" \t", equals + 1);
            if(valueStart < end && text[valueStart] == '"') {
                size_t quoted = valueStart + 1;
                for(; quoted < text.size() && text[quoted] != '"'; ++quoted) {
                    quoted += text[quoted] == '\\' && quoted + 1 < text.size();
                    value += text[quoted];
                }
                end = text.find(';', quoted);
            } else {
                value = trimmed(text.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1));
            }
            ret.emplace_back(lowerCase(trimmed(text.substr(at, equals - at))), value);
        }
        at = end == std::string::npos ? end : end + 1;
    }
    return ret;
}

// Every escape is undone.
const auto AllEscapes = (cef_uri_unescape_rule_t)(UU_NORMAL | UU_SPACES | UU_PATH_SEPARATORS |
                                                  UU_URL_SPECIAL_CHARS_EXCEPT_PATH_SEPARATORS | UU_SPOOFING_AND_CONTROL_CHARS);

// Escapes undone when that gives UTF-8 text, else the text as it is.
std::string percentDecoded(const std::string& text) {
    return CefURIDecode(text, true, AllEscapes).ToString();
}

// The file name of the attachment: an extended value in UTF-8
// (filename*=UTF-8''...) first, then a plain one.
std::string attachmentFileName(const std::string& disposition) {
    std::string name;
    for(const auto& [parameter, value] : dispositionParameters(disposition)) {
        if(parameter == "filename*" && lowerCase(value).starts_with("utf-8'") && value.find('\'', 6) != std::string::npos) {
            return percentDecoded(value.substr(value.find('\'', 6) + 1));
        }
        if(parameter == "filename" && name.empty()) {
            name = percentDecoded(value);
        }
    }
    return name;
}

std::string lastAddressSegment(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t authority = path.find("//");
    size_t slash = path.find_last_of('/');
    if(slash == std::string::npos || (authority != std::string::npos && slash < path.find('/', authority + 2))) {
        return "";
    }
    return percentDecoded(path.substr(slash + 1));
}

// Without path separators and controls, and without blanks and dots at its ends.
std::string safeFileName(std::string name) {
    std::replace_if(name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || (unsigned char)c < 0x20 || c == 0x7f; }, '_');
    size_t first = name.find_first_not_of(" .");
    size_t last = name.find_last_not_of(" .");
    return first == std::string::npos ? "" : name.substr(first, last - first + 1);
}

}

bool isDownloadAnswer(const Json& paused) {
    int status = paused.value("responseStatusCode", 0);
    if(status < 200 || status > 299) {
        return false;
    }
    Json headers = paused.value("responseHeaders", Json::array());
    return !paused.contains("networkId") || isAttachment(headerValue(headers, "content-disposition")) ||
           !isShownType(mediaType(headerValue(headers, "content-type")));
}

std::string downloadFileName(const Json& paused) {
    Json headers = paused.value("responseHeaders", Json::array());
    std::string name = safeFileName(attachmentFileName(headerValue(headers, "content-disposition")));
    if(name.empty()) {
        name = safeFileName(lastAddressSegment(paused.value("request", Json::object()).value("url", "")));
    }
    return name.empty() ? "download" : name;
}

Json headersAsDownload(const Json& responseHeaders) {
    std::string disposition = headerValue(responseHeaders, "content-disposition");
    if(isAttachment(disposition)) {
        return nullptr;
    }
    Json ret = Json::array();
    for(const Json& header : responseHeaders) {
        if(lowerCase(header.value("name", "")) != "content-disposition") {
            ret.push_back(header);
        }
    }
    // Its parameters, such as the file name, stay.
    std::string parameters = trimmed(dispositionParameterText(disposition));
    ret.push_back({{"name", "Content-Disposition"}, {"value", parameters.empty() ? "attachment" : "attachment; " + parameters}});
    return ret;
}

std::string addressWithoutFragment(const std::string& url) {
    return url.substr(0, url.find('#'));
}

}
