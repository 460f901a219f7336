#pragma once

// A request head as the HTTP listener receives it: checked for anything that
// a proxy in front could frame otherwise, and how its body is framed.

#include <Poco/Net/HTTPRequest.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <variant>

namespace ambertallow {

enum class BodyFraming { None, Length, Chunked };

struct RequestHead {
    std::shared_ptr<Poco::Net::HTTPRequest> request;
    BodyFraming framing;
    // The body's length when it is framed by Content-Length.
    uint64_t contentLength;
    bool expectContinue;
};

// 0 while bytes, the start of a request received so far (without the empty
// lines before it), can still begin a sound request line; else the status
// that refuses it at once: 400 for a byte that no method, target or version
// has where it stands, 505 for a whole request line of another HTTP version.
int checkRequestStart(std::string_view bytes);

// Parses a head (the bytes up to and including its empty line). A refused head
// gives the status of its answer: 400 when it is malformed or its body framing
// is ambiguous (Content-Length with Transfer-Encoding, differing or invalid
// lengths, control bytes in header lines, folded lines), 501 for a transfer
// coding other than chunked, 505 for an HTTP major version other than 1.
std::variant<RequestHead, int> parseRequestHead(std::string_view bytes);

}
