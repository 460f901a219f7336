/*
 * Turns a Response into the bytes of an HTTP answer. renderAnswer serves requests that were
 * received and renderRefusal those turned away; both put the head into a string and let the body
 * writer append to it. A file body is only passed along, not read here. The close flag tells the
 * sender to end the connection after the answer.
 */
#include "http_answer.hpp"

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timestamp.h>

#include <sstream>

namespace ambertallow {

namespace {

const char* const UnauthorizedText = "Unauthorized";
const char* const AuthenticateValue = "Basic realm=\"Restricted\", charset=\"UTF-8\"";

// The text ends with the blank line that closes the head, so a body can be appended directly.
std::string renderHead(const Response& response, const std::string& version, bool keepAlive) {
    Poco::Net::HTTPResponse head;
    head.setVersion(version);
    head.setDate(Poco::Timestamp());
    head.setKeepAlive(keepAlive);
    head.add("Content-Type", response.contentType);
    head.setContentLength64((Poco::Int64)response.contentLength);
    if(response.noCache) {
        head.add("Cache-Control", "no-cache, no-store, must-revalidate");
        head.add("Pragma", "no-cache");
        head.add("Expires", "0");
    }
    for(const std::pair<std::string, std::string>& header : response.extraHeaders) {
        head.add(header.first, header.second);
    }
    head.setStatusAndReason((Poco::Net::HTTPResponse::HTTPStatus)response.status);
    std::ostringstream out;
    head.write(out);
    return out.str();
}

// Appends the body writer's output; false when the writer failed. The bytes
// are written once, into room for the announced length.
bool writeBody(const Response& response, std::string& bytes) {
    bytes.reserve(bytes.size() + response.contentLength);
    // ate starts writing at the end; without it the body would overwrite the head already in
    // bytes.
    std::ostringstream body(std::move(bytes), std::ios::ate);
    bool whole = true;
    try {
        response.bodyWriter(body);
    } catch(...) {
        whole = false;
    }
    // Taken back after a failure too: with 1000 bytes announced and 300 written, those 300 still
    // go out, and the closed connection shows the client that the rest is missing.
    bytes = std::move(body).str();
    return whole;
}

}

Response makeBodyResponse(int status, std::string contentType, std::string body, bool noCache, HTTPHeaders extraHeaders) {
    // Read before the body moves into the writer, which owns it from then on and can run later on
    // another thread.
    uint64_t length = body.size();
    return Response{
        status,
        std::move(contentType),
        length,
        [body = std::move(body)](std::ostream& out) { out.write(body.data(), (std::streamsize)body.size()); },
        std::nullopt,
        noCache,
        std::move(extraHeaders)
    };
}

Response makeTextResponse(int status, std::string text, bool noCache, HTTPHeaders extraHeaders) {
    return makeBodyResponse(status, PlainTextContentType, std::move(text), noCache, std::move(extraHeaders));
}

Response makeUnauthorizedResponse() {
    return makeTextResponse(401, UnauthorizedText, true, {{"WWW-Authenticate", AuthenticateValue}});
}

OutgoingAnswer renderAnswer(const Response& response, const Poco::Net::HTTPRequest& request) {
    bool http10 = request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0;
    OutgoingAnswer answer;
    answer.close = !request.getKeepAlive();
    answer.bytes = renderHead(
        response, http10 ? Poco::Net::HTTPMessage::HTTP_1_0 : Poco::Net::HTTPMessage::HTTP_1_1, !answer.close
    );
    // A HEAD answer keeps the Content-Length of the full answer but carries no body, so neither
    // the writer nor the file is used.
    if(request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) {
        return answer;
    }
    if(response.fileBody) {
        answer.file = response.fileBody;
    } else if(!writeBody(response, answer.bytes)) {
        answer.close = true;
    }
    return answer;
}

// Takes the version by itself because there may be no complete request. The writer's result can be
// ignored, since the connection closes in either case.
OutgoingAnswer renderRefusal(const Response& response, const std::string& version) {
    OutgoingAnswer answer;
    answer.close = true;
    answer.bytes = renderHead(response, version, false);
    writeBody(response, answer.bytes);
    return answer;
}

}
