#pragma once

// Answers of the HTTP server as the API side gives them and as the listener
// sends them: the head and in-memory body rendered into bytes on a pool
// thread, a file body read only while the client takes it.

#include "http.hpp"

#include <Poco/Net/HTTPRequest.h>

#include <optional>
#include <string>

namespace ambertallow {

// An answer as the API side gives it. The body comes from the body writer,
// or from fileBody when that is set.
struct Response {
    int status;
    std::string contentType;
    uint64_t contentLength;
    HTTPBodyWriter bodyWriter;
    std::optional<HTTPFileBody> fileBody;
    bool noCache;
    HTTPHeaders extraHeaders;
};

// An answer as the listener sends it: its bytes, then the file's bytes, and
// whether the connection ends after it.
struct OutgoingAnswer {
    std::string bytes;
    std::optional<HTTPFileBody> file;
    bool close = false;
};

// An answer whose body is held in memory.
Response makeBodyResponse(int status, std::string contentType, std::string body, bool noCache, HTTPHeaders extraHeaders);
Response makeTextResponse(int status, std::string text, bool noCache, HTTPHeaders extraHeaders);

// The 401 answer to a request without valid credentials.
Response makeUnauthorizedResponse();

// The response as the answer to request: its HTTP version and keep-alive, no
// body for HEAD. A body writer that throws cuts the body short there and ends
// the connection, so the client sees the failure.
OutgoingAnswer renderAnswer(const Response& response, const Poco::Net::HTTPRequest& request);

// The server's own refusal of a request it does not serve, in the request's
// HTTP version (1.0 or 1.1); the connection ends after it.
OutgoingAnswer renderRefusal(const Response& response, const std::string& version);

}
