#pragma once

// One client connection as the HTTP listener drives it on its thread, with
// non-blocking socket I/O only: its request head and body are received, its
// answer sent, each within a deadline; only the serving of a request whose
// body has arrived whole is left to a pool thread.

#include "http_answer.hpp"
#include "http_chunked_body.hpp"
#include "http_request_head.hpp"
#include "upload.hpp"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace ambertallow {

// A request whose head and body have arrived whole, for a pool thread.
struct ReceivedRequest {
    std::shared_ptr<Poco::Net::HTTPRequest> head;
    // A form body; empty for an upload.
    std::string body;
    // An upload body, on disk.
    std::unique_ptr<SpooledBody> spooled;
};

// What the listener asks of the server.
class HTTPRequestServer {
public:
    virtual ~HTTPRequestServer() = default;

    // On the listener thread, from the head alone: what the request may carry
    // as its body, or the answer that refuses it before its body is read.
    virtual std::variant<RequestBody, Response> admit(const Poco::Net::HTTPRequest& head) = 0;

    // On the listener thread: a file for an upload body.
    virtual std::unique_ptr<SpooledBody> spoolBody() = 0;

    // On a pool thread: the answer to a request.
    virtual OutgoingAnswer serve(ReceivedRequest request) = 0;
};

struct HTTPConnectionLimits {
    // For a whole head, and for a keep-alive connection's next request.
    std::chrono::milliseconds headTimeout;
    size_t maxHeadBytes;
    // Bodies of the routes that take a form, held in memory.
    size_t maxFormBytes;
    // A body and an answer must each move at least minTransferRate bytes a
    // second on average after transferGrace.
    std::chrono::milliseconds transferGrace;
    uint64_t minTransferRate;
    // After an answer that ends the connection, what the client still sends
    // is read and dropped for this long, so that closing does not reset the
    // connection before the client has the answer.
    std::chrono::milliseconds lingerTime;
    size_t lingerMaxBytes;
};

class HTTPConnection {
public:
    using Clock = std::chrono::steady_clock;

    // What the listener does with the connection next.
    enum class Next { Read, Write, Serve, Hold, Close };

    HTTPConnection(Poco::Net::StreamSocket socket, HTTPRequestServer& server, const HTTPConnectionLimits& limits);

    Next onReadable(Clock::time_point now);
    Next onWritable(Clock::time_point now);
    // The served request's answer.
    Next onAnswer(OutgoingAnswer answer, Clock::time_point now);
    // A request that cannot be served now (the queue is full).
    Next refuseBusy(Clock::time_point now);

    // The request to serve, after Next::Serve.
    ReceivedRequest takeRequest();

    // When the connection is closed unless it moves on; the end of time while it is served.
    Clock::time_point deadline() const;
    bool waitsForRequest() const;
    void close();
    // Ends both directions without closing the socket, for use from another thread.
    void shutdown();

private:
    enum class Phase { Head, Body, Served, Answer, Linger };

    Next advance_(Clock::time_point now);
    Next advanceHead_(Clock::time_point now);
    Next startBody_(RequestBody kind, bool expectContinue, Clock::time_point now);
    Next advanceBody_(Clock::time_point now);
    Next refuseLongBody_(Clock::time_point now);
    ChunkedBodyDecoder::State takeBodyBytes_(std::string& data);
    Next refuseHead_(int status, Clock::time_point now);
    Next refuse_(const Response& response, Clock::time_point now);
    Next refuse_(int status, const char* text, Clock::time_point now);
    Next startAnswer_(OutgoingAnswer answer, Clock::time_point now);
    bool refillFromFile_();
    Next finishAnswer_(Clock::time_point now);
    Next waitForRequest_(Clock::time_point now);
    Next linger_(Clock::time_point now);
    std::optional<size_t> receive_(size_t room);
    Clock::time_point transferDeadline_(uint64_t bytes) const;

    Poco::Net::StreamSocket socket_;
    HTTPRequestServer& server_;
    const HTTPConnectionLimits& limits_;
    Phase phase_ = Phase::Head;
    Clock::time_point phaseStart_;
    Clock::time_point deadline_;
    std::string input_;

    // The request being received.
    std::shared_ptr<Poco::Net::HTTPRequest> head_;
    BodyFraming framing_ = BodyFraming::None;
    RequestBody bodyKind_ = RequestBody::None;
    uint64_t bodyLeft_ = 0;
    uint64_t bodyReceived_ = 0;
    ChunkedBodyDecoder chunked_;
    std::string body_;
    std::unique_ptr<SpooledBody> spooled_;

    // The answer being sent.
    std::string output_;
    size_t outputSent_ = 0;
    uint64_t answerSent_ = 0;
    std::optional<HTTPFileBody> file_;
    std::ifstream fileStream_;
    uint64_t fileLeft_ = 0;
    bool closeAfter_ = false;
    size_t lingered_ = 0;
};

}
