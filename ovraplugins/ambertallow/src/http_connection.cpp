/*
 * Drives one client connection through its phases: a head, a body if there is one, the wait for
 * the served answer, the sending, then the next head or a short linger before closing. The public
 * entry points do as much as the non-blocking socket allows and return a Next that tells the
 * caller what to wait for. Received bytes gather in input_, which may already hold the following
 * request, so the code tries what is there before it asks for another read. A refusal at any point
 * drops the request and goes straight to sending. takeRequest, onAnswer and refuseBusy require
 * that a request is being served.
 */
#include "http_connection.hpp"

#include "common.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketDefs.h>

#include <algorithm>

namespace ambertallow {

namespace {

const size_t ReceiveBlock = 16384;
const size_t FileBlock = 65536;
const char* const ContinueLine = "HTTP/1.1 100 Continue\r\n\r\n";

// Tells a socket that is merely not ready, which is waited for, from a failed one, which is
// closed. A timeout counts as not ready.
bool wouldBlock(const Poco::Exception& e) {
    return e.code() == POCO_EAGAIN || e.code() == POCO_EWOULDBLOCK || dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr;
}

// Bytes sent; 0 when the socket takes none now; none when the connection failed.
std::optional<size_t> sendSome(Poco::Net::StreamSocket& socket, const char* data, size_t size) {
    try {
        // sendBytes takes an int, so one call offers at most 2^30 bytes; the caller sends the rest
        // in later calls. A negative result counts as nothing sent.
        int n = socket.sendBytes(data, (int)std::min<size_t>(size, 1 << 30));
        return n < 0 ? 0 : (size_t)n;
    } catch(const Poco::Exception& e) {
        if(wouldBlock(e)) {
            return 0;
        }
        return std::nullopt;
    }
}

// Removes the empty lines that some clients send after a request's body.
void skipLeadingLineEnds(std::string& input) {
    size_t start = input.find_first_not_of("\r\n");
    input.erase(0, start == std::string::npos ? input.size() : start);
}

// Where the head in bytes ends (after its first empty line), or npos.
size_t findHeadEnd(const std::string& bytes) {
    size_t lineStart = 0;
    while(true) {
        size_t newline = bytes.find('\n', lineStart);
        if(newline == std::string::npos) {
            return std::string::npos;
        }
        size_t length = newline - lineStart;
        // Both CRLF and bare LF end a line. In "GET / HTTP/1.0\n\nX" the second line starts at 15
        // and has length 0, so the result is 16, the index of X.
        if(length == 0 || (length == 1 && bytes[lineStart] == '\r')) {
            return newline + 1;
        }
        lineStart = newline + 1;
    }
}

}

// Keeps references to server and limits, so both must outlive the connection. With nothing
// received yet, waitForRequest_ just sets the first deadline and its result can be dropped.
HTTPConnection::HTTPConnection(Poco::Net::StreamSocket socket, HTTPRequestServer& server, const HTTPConnectionLimits& limits)
    : socket_(std::move(socket)),
      server_(server),
      limits_(limits)
{
    socket_.setBlocking(false);
    waitForRequest_(Clock::now());
}

HTTPConnection::Next HTTPConnection::onReadable(Clock::time_point now) {
    if(phase_ == Phase::Linger) {
        return linger_(now);
    }
    if(phase_ != Phase::Head && phase_ != Phase::Body) {
        return phase_ == Phase::Answer ? Next::Write : Next::Hold;
    }
    // One byte beyond the limit is let in so that an overlong head shows: with a limit of 8192 and
    // 8000 bytes held, room is 193. The min keeps the subtraction from wrapping when input_ holds
    // more than the limit, left over from reading a body; room is then 1.
    size_t room = phase_ == Phase::Head ? limits_.maxHeadBytes + 1 - std::min(input_.size(), limits_.maxHeadBytes) : ReceiveBlock;
    std::optional<size_t> received = receive_(room);
    if(!received) {
        return Next::Close;
    }
    return *received == 0 ? Next::Read : advance_(now);
}

HTTPConnection::Next HTTPConnection::onWritable(Clock::time_point now) {
    if(phase_ != Phase::Answer) {
        return phase_ == Phase::Served ? Next::Hold : Next::Read;
    }
    while(true) {
        // The output is used up: the file supplies the next block, or the answer is finished. An
        // answer without a file has fileLeft_ 0 and ends here after its bytes.
        if(outputSent_ == output_.size()) {
            output_.clear();
            outputSent_ = 0;
            if(fileLeft_ == 0) {
                return finishAnswer_(now);
            }
            if(!refillFromFile_()) {
                return Next::Close;
            }
        }
        std::optional<size_t> sent = sendSome(socket_, output_.data() + outputSent_, output_.size() - outputSent_);
        if(!sent) {
            return Next::Close;
        }
        if(*sent == 0) {
            return Next::Write;
        }
        outputSent_ += *sent;
        // Counts over the whole answer, while outputSent_ restarts with every block; the deadline
        // is computed from this total.
        answerSent_ += *sent;
        deadline_ = transferDeadline_(answerSent_);
    }
}

// May return any Next, even Serve, when the answer goes out at once and the client's next request
// already lies in input_.
HTTPConnection::Next HTTPConnection::onAnswer(OutgoingAnswer answer, Clock::time_point now) {
    REQUIRE(phase_ == Phase::Served);
    return startAnswer_(std::move(answer), now);
}

HTTPConnection::Next HTTPConnection::refuseBusy(Clock::time_point now) {
    REQUIRE(phase_ == Phase::Served);
    return startAnswer_(
        renderRefusal(makeTextResponse(503, "ERROR: Server busy\n", true, {}), Poco::Net::HTTPMessage::HTTP_1_1), now
    );
}

ReceivedRequest HTTPConnection::takeRequest() {
    REQUIRE(phase_ == Phase::Served && head_);
    ReceivedRequest request{std::move(head_), std::move(body_), std::move(spooled_)};
    // A moved-from string has no defined content, and the next body is appended to body_. The
    // phase stays Served until the answer comes.
    body_.clear();
    return request;
}

HTTPConnection::Clock::time_point HTTPConnection::deadline() const {
    return phase_ == Phase::Served ? Clock::time_point::max() : deadline_;
}

bool HTTPConnection::waitsForRequest() const {
    return phase_ == Phase::Head;
}

void HTTPConnection::close() {
    try {
        socket_.close();
    } catch(const Poco::Exception&) {
    }
}

void HTTPConnection::shutdown() {
    try {
        socket_.shutdown();
    } catch(const Poco::Exception&) {
    }
}

HTTPConnection::Next HTTPConnection::advance_(Clock::time_point now) {
    return phase_ == Phase::Head ? advanceHead_(now) : advanceBody_(now);
}

// Runs again on all of input_ after more bytes have come, until the head is complete or refused.
HTTPConnection::Next HTTPConnection::advanceHead_(Clock::time_point now) {
    skipLeadingLineEnds(input_);
    // A nonzero status refuses the input from its first bytes, without waiting for the end of a
    // head that could not be served.
    if(int status = checkRequestStart(input_)) {
        return refuseHead_(status, now);
    }
    size_t headEnd = findHeadEnd(input_);
    if(headEnd == std::string::npos) {
        if(input_.size() > limits_.maxHeadBytes) {
            return refuse_(400, "ERROR: Request head too large\n", now);
        }
        return Next::Read;
    }
    // A complete head can be too long as well, because input_ may hold more than the limit after a
    // body was read in larger blocks.
    if(headEnd > limits_.maxHeadBytes) {
        return refuse_(400, "ERROR: Request head too large\n", now);
    }
    std::variant<RequestHead, int> parsed = parseRequestHead(std::string_view(input_).substr(0, headEnd));
    // The parser reads a view into input_, so the head is removed after it has returned. What
    // follows in input_ is the body or the next request.
    input_.erase(0, headEnd);
    if(const int* status = std::get_if<int>(&parsed)) {
        return refuseHead_(*status, now);
    }
    RequestHead& head = std::get<RequestHead>(parsed);
    // Set before admission, so that a refusal can answer in the request's HTTP version.
    head_ = std::move(head.request);
    std::variant<RequestBody, Response> admission = server_.admit(*head_);
    if(const Response* refusal = std::get_if<Response>(&admission)) {
        return refuse_(*refusal, now);
    }
    framing_ = head.framing;
    bodyLeft_ = head.contentLength;
    return startBody_(std::get<RequestBody>(admission), head.expectContinue, now);
}

HTTPConnection::Next HTTPConnection::startBody_(RequestBody kind, bool expectContinue, Clock::time_point now) {
    // Without a body nothing is spooled, so even an upload request is then handed over with a null
    // spooled.
    if(framing_ == BodyFraming::None) {
        phase_ = Phase::Served;
        return Next::Serve;
    }
    bodyKind_ = kind;
    // An announced length is refused before the client is told to continue; a chunked body shows
    // its length only while advanceBody_ reads it.
    if(kind != RequestBody::Upload && framing_ == BodyFraming::Length && bodyLeft_ > limits_.maxFormBytes) {
        return refuseLongBody_(now);
    }
    // Body bytes already in input_ mean that the client did not wait, so the line is left out. A
    // partly sent line closes the connection, since there is no state here to send its rest later.
    if(expectContinue && input_.empty()) {
        size_t length = std::char_traits<char>::length(ContinueLine);
        std::optional<size_t> sent = sendSome(socket_, ContinueLine, length);
        if(!sent || *sent != length) {
            return Next::Close;
        }
    }
    if(kind == RequestBody::Upload) {
        spooled_ = server_.spoolBody();
    }
    chunked_ = ChunkedBodyDecoder();
    bodyReceived_ = 0;
    phase_ = Phase::Body;
    phaseStart_ = now;
    deadline_ = transferDeadline_(0);
    // Bytes that came along with the head are used now; if they are the whole body, the socket
    // might not become readable again.
    return advanceBody_(now);
}

HTTPConnection::Next HTTPConnection::advanceBody_(Clock::time_point now) {
    std::string data;
    ChunkedBodyDecoder::State state = takeBodyBytes_(data);
    if(state == ChunkedBodyDecoder::State::Malformed) {
        return refuse_(400, "ERROR: Bad request\n", now);
    }
    bodyReceived_ += data.size();
    // The count is of decoded bytes, so chunk size lines and extensions earn the client no extra
    // time.
    deadline_ = transferDeadline_(bodyReceived_);
    if(spooled_) {
        if(!data.empty() && !spooled_->write(data.data(), data.size())) {
            return refuse_(500, "ERROR: Internal server error\n", now);
        }
    } else {
        body_ += data;
        if(body_.size() > limits_.maxFormBytes) {
            return refuseLongBody_(now);
        }
    }
    if(state == ChunkedBodyDecoder::State::More) {
        return Next::Read;
    }
    if(spooled_ && !spooled_->finish()) {
        return refuse_(500, "ERROR: Internal server error\n", now);
    }
    phase_ = Phase::Served;
    return Next::Serve;
}

// A body held in memory that is longer than a form may be: too large for a
// form, and wrong for a request that takes no body, whether its length was
// announced or found while it was read.
HTTPConnection::Next HTTPConnection::refuseLongBody_(Clock::time_point now) {
    if(bodyKind_ == RequestBody::Form) {
        return refuse_(413, "ERROR: Request body too large\n", now);
    }
    return refuse_(400, "ERROR: Invalid request URI or method\n", now);
}

// Moves the body's bytes out of the input.
ChunkedBodyDecoder::State HTTPConnection::takeBodyBytes_(std::string& data) {
    if(framing_ == BodyFraming::Chunked) {
        return chunked_.feed(input_, data);
    }
    size_t n = (size_t)std::min<uint64_t>(bodyLeft_, input_.size());
    // Takes no more than the body's share: with 10 bytes left and 14 in input_, 4 remain as the
    // start of the next request.
    data.assign(input_, 0, n);
    input_.erase(0, n);
    bodyLeft_ -= n;
    return bodyLeft_ == 0 ? ChunkedBodyDecoder::State::Done : ChunkedBodyDecoder::State::More;
}

// A head that cannot be served, by the status that the head parser gives.
HTTPConnection::Next HTTPConnection::refuseHead_(int status, Clock::time_point now) {
    if(status == 501) {
        return refuse_(status, "ERROR: Transfer coding not implemented\n", now);
    }
    return refuse_(status, status == 505 ? "ERROR: HTTP version not supported\n" : "ERROR: Bad request\n", now);
}

HTTPConnection::Next HTTPConnection::refuse_(int status, const char* text, Clock::time_point now) {
    return refuse_(makeTextResponse(status, text, true, {}), now);
}

// Answers in the request's version when its head was read.
HTTPConnection::Next HTTPConnection::refuse_(const Response& response, Clock::time_point now) {
    // Read before head_ is reset. Without a head, as after a parse failure, the answer is in
    // HTTP/1.1.
    bool http10 = head_ && head_->getVersion() == Poco::Net::HTTPMessage::HTTP_1_0;
    head_.reset();
    body_.clear();
    spooled_.reset();
    return startAnswer_(
        renderRefusal(response, http10 ? Poco::Net::HTTPMessage::HTTP_1_0 : Poco::Net::HTTPMessage::HTTP_1_1), now
    );
}

// Sends at once instead of waiting for the socket to be reported writable, so a short answer is
// often finished in this call. phaseStart_ must be set before transferDeadline_, which counts from
// it.
HTTPConnection::Next HTTPConnection::startAnswer_(OutgoingAnswer answer, Clock::time_point now) {
    phase_ = Phase::Answer;
    phaseStart_ = now;
    output_ = std::move(answer.bytes);
    outputSent_ = 0;
    answerSent_ = 0;
    closeAfter_ = answer.close;
    file_ = std::move(answer.file);
    fileLeft_ = file_ ? file_->length : 0;
    fileStream_ = std::ifstream();
    deadline_ = transferDeadline_(0);
    return onWritable(now);
}

// Reads the file body's next block into the output; false after an error
// line when the file cannot be opened or is shorter than announced.
bool HTTPConnection::refillFromFile_() {
    // Opened when the first block is needed, after the answer's own bytes have gone out. A failure
    // can then no longer become an error answer, so the caller closes the connection.
    if(!fileStream_.is_open()) {
        fileStream_.open(file_->path, std::ios::in | std::ios::binary);
        if(!fileStream_.is_open()) {
            ERROR_LOG("Opening answer file ", file_->path, " failed");
            return false;
        }
    }
    size_t count = (size_t)std::min<uint64_t>(fileLeft_, FileBlock);
    output_.resize(count);
    // A read of fewer than count bytes fails the stream, which catches a file that has shrunk.
    if(!fileStream_.read(output_.data(), (std::streamsize)count)) {
        ERROR_LOG("Reading answer file ", file_->path, " failed");
        return false;
    }
    fileLeft_ -= count;
    return true;
}

HTTPConnection::Next HTTPConnection::finishAnswer_(Clock::time_point now) {
    file_.reset();
    fileStream_ = std::ifstream();
    if(!closeAfter_) {
        return waitForRequest_(now);
    }
    try {
        // Ends the sending direction alone: the client sees the end of the answer while its
        // remaining bytes can still be read.
        socket_.shutdownSend();
    } catch(const Poco::Exception&) {
        return Next::Close;
    }
    phase_ = Phase::Linger;
    lingered_ = 0;
    deadline_ = now + limits_.lingerTime;
    return linger_(now);
}

// Sets one fixed deadline for the whole next head; arriving head bytes do not extend it. Input
// left from the last read is tried at once.
HTTPConnection::Next HTTPConnection::waitForRequest_(Clock::time_point now) {
    phase_ = Phase::Head;
    phaseStart_ = now;
    deadline_ = now + limits_.headTimeout;
    return input_.empty() ? Next::Read : advanceHead_(now);
}

// Drops what arrives until the byte limit, the deadline or the client's close ends it. An empty
// socket returns Read, and onReadable comes back here with lingered_ and deadline_ kept.
HTTPConnection::Next HTTPConnection::linger_(Clock::time_point now) {
    input_.clear();
    while(lingered_ < limits_.lingerMaxBytes && now < deadline_) {
        std::optional<size_t> received = receive_(ReceiveBlock);
        if(!received) {
            return Next::Close;
        }
        if(*received == 0) {
            return Next::Read;
        }
        lingered_ += *received;
        input_.clear();
    }
    return Next::Close;
}

// Appends what the socket has (at most room bytes) to the input; 0 when it
// has nothing now; none when the client has closed or the connection failed.
std::optional<size_t> HTTPConnection::receive_(size_t room) {
    char buffer[ReceiveBlock];
    int n = 0;
    try {
        n = socket_.receiveBytes(buffer, (int)std::min(room, sizeof(buffer)));
    } catch(const Poco::Exception& e) {
        if(wouldBlock(e)) {
            return 0;
        }
        return std::nullopt;
    }
    // Zero bytes mean that the peer has closed its side, while a negative count means nothing for
    // now.
    if(n == 0) {
        return std::nullopt;
    }
    input_.append(buffer, (size_t)std::max(n, 0));
    return (size_t)std::max(n, 0);
}

// Time allowed since the phase began, for the total moved so far. With a grace of 5 s and a rate
// of 1000 bytes a second, 20000 bytes give 5 + 20 = 25 s, so a fast start buys time for a later
// pause. minTransferRate must not be 0, as it is a divisor.
HTTPConnection::Clock::time_point HTTPConnection::transferDeadline_(uint64_t bytes) const {
    return phaseStart_ + limits_.transferGrace + std::chrono::milliseconds(bytes * 1000 / limits_.minTransferRate);
}

}
