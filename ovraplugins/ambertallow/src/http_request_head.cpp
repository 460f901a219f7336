/*
 * Checks the raw bytes of an HTTP request head before Poco parses them, and decides from its own
 * reading of the fields how the body is framed. checkRequestStart judges a request line that may
 * still be incomplete, so bad input can be refused early. parseRequestHead takes the whole head
 * through line splitting, request line, fields, lengths and codings, and gives the bytes to Poco
 * last. The helpers keep no state and mostly pass views into the caller's bytes, which must stay
 * valid during the call.
 */
#include "http_request_head.hpp"

#include <Poco/Exception.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ambertallow {

namespace {

const int BadRequest = 400;
const int NotImplemented = 501;
const int VersionNotSupported = 505;
// Bodies longer than this cannot be framed by a length that a 64-bit count holds safely.
const uint64_t MaxContentLength = (1ull << 63) - 1;

bool isTokenChar(char c) {
    if((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
    if(text.empty()) {
        return false;
    }
    for(char c : text) {
        if(!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// Control bytes other than the tab; bytes from 0x80 up pass.
bool hasControlByte(std::string_view text) {
    for(char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20
        // without this cast.
        unsigned char u = (unsigned char)c;
        if((u < 0x20 && c != '\t') || u == 0x7F) {
            return true;
        }
    }
    return false;
}

// Strips spaces and tabs alone, so a stray CR at the end of a field value stays and is caught by
// hasControlByte.
std::string_view trim(std::string_view text) {
    while(!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while(!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string lowerCase(std::string_view text) {
    std::string ret(text);
    for(char& c : ret) {
        if(c >= 'A' && c <= 'Z') {
            c = (char)(c - 'A' + 'a');
        }
    }
    return ret;
}

// The head's lines without their line ends and without the closing empty line.
std::vector<std::string_view> splitLines(std::string_view bytes) {
    std::vector<std::string_view> lines;
    while(!bytes.empty()) {
        size_t end = bytes.find('\n');
        std::string_view line = bytes.substr(0, end);
        // A last line without a line feed takes all that is left, which ends the loop.
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        // One CR goes with the line feed, and a bare line feed ends a line too. With "a\r\r\n" one
        // CR remains in the line.
        if(line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if(line.empty()) {
            break;
        }
        lines.push_back(line);
    }
    return lines;
}

// The name is a lower-case copy, so lookups can compare exactly; the value points into the head's
// bytes and must not outlive them.
struct Field {
    std::string name;
    std::string_view value;
};

// 0 when the request line is sound, else the status that refuses it.
int checkRequestLine(std::string_view line) {
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    // Exactly two spaces are allowed, so "GET  / HTTP/1.1" with a doubled space is refused.
    if(second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos) {
        return BadRequest;
    }
    std::string_view target = line.substr(first + 1, second - first - 1);
    std::string_view version = line.substr(second + 1);
    // hasControlByte lets tabs pass, as field values may hold them, so the target needs its own
    // tab check.
    if(!isToken(line.substr(0, first)) || target.empty() || hasControlByte(target) || target.find('\t') != std::string_view::npos) {
        return BadRequest;
    }
    // The size is tested first, which keeps the indexes 5 to 7 in range.
    if(version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.'
       || version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return BadRequest;
    }
    // Any minor version passes: HTTP/1.7 gives 0, HTTP/2.0 gives 505.
    return version[5] == '1' ? 0 : VersionNotSupported;
}

// Whether text can still grow into "HTTP/", a digit, a dot and a digit.
bool canGrowIntoVersion(std::string_view text) {
    const std::string_view pattern = "HTTP/0.0";
    if(text.size() > pattern.size()) {
        return false;
    }
    for(size_t i = 0; i < text.size(); ++i) {
        // A '0' in the pattern stands for any digit. "HTTP/2" still fits here, since another major
        // version is refused with 505 once the line is whole.
        bool fits = pattern[i] == '0' ? text[i] >= '0' && text[i] <= '9' : text[i] == pattern[i];
        if(!fits) {
            return false;
        }
    }
    return true;
}

// Whether text, the start of a request line, can still grow into a sound one.
bool canGrowIntoRequestLine(std::string_view text) {
    size_t first = text.find(' ');
    std::string_view method = text.substr(0, first);
    // An empty text passes, because nothing received yet is still a possible start; a leading
    // space does not.
    if(first == 0 || !std::all_of(method.begin(), method.end(), isTokenChar)) {
        return false;
    }
    if(first == std::string_view::npos) {
        return true;
    }
    std::string_view rest = text.substr(first + 1);
    size_t second = rest.find(' ');
    std::string_view target = rest.substr(0, second);
    if(second == 0 || hasControlByte(target) || target.find('\t') != std::string_view::npos) {
        return false;
    }
    // A third space lands in the version part, where it fits no place of the pattern.
    return second == std::string_view::npos || canGrowIntoVersion(rest.substr(second + 1));
}

// The header fields, or none when a line is not a sound field.
std::optional<std::vector<Field>> readFields(const std::vector<std::string_view>& lines) {
    std::vector<Field> fields;
    for(size_t i = 1; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        size_t colon = line.find(':');
        // The name must be a token right up to the colon, so "Host : x" is refused, as is a folded
        // line, which starts with a space or tab.
        if(colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return std::nullopt;
        }
        std::string_view value = trim(line.substr(colon + 1));
        if(hasControlByte(value)) {
            return std::nullopt;
        }
        fields.push_back(Field{lowerCase(line.substr(0, colon)), value});
    }
    return fields;
}

// The value of every Content-Length field, which must all give one length.
std::optional<std::optional<uint64_t>> readContentLength(const std::vector<Field>& fields) {
    // An empty inner optional means that there is no such field; an empty outer one means that the
    // head must be refused.
    std::optional<uint64_t> length;
    for(const Field& field : fields) {
        if(field.name != "content-length") {
            continue;
        }
        std::string_view value = field.value;
        // Nineteen digits give at most 9999999999999999999, which fits in 64 bits, so the sum
        // below cannot wrap before it is compared with the maximum. Leading zeros count as digits.
        if(value.empty() || value.size() > 19) {
            return std::nullopt;
        }
        uint64_t parsed = 0;
        for(char c : value) {
            if(c < '0' || c > '9') {
                return std::nullopt;
            }
            parsed = parsed * 10 + (uint64_t)(c - '0');
        }
        if(parsed > MaxContentLength || (length && *length != parsed)) {
            return std::nullopt;
        }
        length = parsed;
    }
    return length;
}

// The transfer codings of every Transfer-Encoding field, in order.
std::vector<std::string> readTransferCodings(const std::vector<Field>& fields) {
    std::vector<std::string> codings;
    for(const Field& field : fields) {
        if(field.name != "transfer-encoding") {
            continue;
        }
        std::string_view value = field.value;
        while(true) {
            size_t comma = value.find(',');
            // Empty elements are kept: "chunked," gives "chunked" and "", so the last coding is
            // then not chunked and the head is refused.
            codings.push_back(lowerCase(trim(value.substr(0, comma))));
            if(comma == std::string_view::npos) {
                break;
            }
            value.remove_prefix(comma + 1);
        }
    }
    return codings;
}

std::variant<RequestHead, int> parseWithPoco(std::string_view bytes) {
    std::shared_ptr<Poco::Net::HTTPRequest> request = std::make_shared<Poco::Net::HTTPRequest>();
    try {
        std::istringstream in{std::string(bytes)};
        request->read(in);
    } catch(const Poco::Exception&) {
        return BadRequest;
    }
    return RequestHead{request, BodyFraming::None, 0, false};
}

}

int checkRequestStart(std::string_view bytes) {
    size_t lineEnd = bytes.find('\n');
    std::string_view line = bytes.substr(0, lineEnd);
    // A line whose CR has come can only end there.
    bool whole = lineEnd != std::string_view::npos || line.ends_with('\r');
    if(line.ends_with('\r')) {
        line.remove_suffix(1);
    }
    // "GET / HTTP/1" is refused when its line has ended, but passes while more bytes can follow.
    if(whole) {
        return checkRequestLine(line);
    }
    return canGrowIntoRequestLine(line) ? 0 : BadRequest;
}

std::variant<RequestHead, int> parseRequestHead(std::string_view bytes) {
    std::vector<std::string_view> lines = splitLines(bytes);
    if(lines.empty()) {
        return BadRequest;
    }
    if(int refusal = checkRequestLine(lines[0])) {
        return refusal;
    }
    std::optional<std::vector<Field>> fields = readFields(lines);
    if(!fields) {
        return BadRequest;
    }
    std::optional<std::optional<uint64_t>> length = readContentLength(*fields);
    std::vector<std::string> codings = readTransferCodings(*fields);
    // This tests whether a length is present, not its value, so even "Content-Length: 0" beside a
    // transfer coding is refused.
    if(!length || (*length && !codings.empty())) {
        return BadRequest;
    }
    std::variant<RequestHead, int> parsed = parseWithPoco(bytes);
    // Points into parsed, so what is set through head below is part of the returned value.
    RequestHead* head = std::get_if<RequestHead>(&parsed);
    if(head == nullptr) {
        return parsed;
    }
    if(!codings.empty()) {
        // The last coding is checked before their number: "chunked, gzip" gives 400, while "gzip,
        // chunked" goes on to 501.
        if(codings.back() != "chunked" || head->request->getVersion() == Poco::Net::HTTPMessage::HTTP_1_0) {
            return BadRequest;
        }
        if(codings.size() != 1) {
            return NotImplemented;
        }
        // A length of 0 takes neither branch and keeps the framing None, the same as a head
        // without a length.
        head->framing = BodyFraming::Chunked;
    } else if(*length && **length > 0) {
        head->framing = BodyFraming::Length;
        head->contentLength = **length;
    }
    // An Expect field in an HTTP/1.0 request is ignored.
    head->expectContinue = head->request->getVersion() != Poco::Net::HTTPMessage::HTTP_1_0 && head->request->getExpectContinue();
    return parsed;
}

}
