#include "http_listener.hpp"

#include "common.hpp"

#include <Poco/Buffer.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Timestamp.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace ambertallow {

namespace http_listener_ {

using Clock = std::chrono::steady_clock;

const Poco::Timespan PollInterval(0, 250000);
const std::chrono::milliseconds AcceptPause(100);
const size_t MaxHeadBytes = 64 * 1024;
const int ReceiveBlock = 4096;
const int AcceptsPerRound = 64;
// How long a pool thread that has answered waits for the connection's next
// request before it leaves the connection to the listener.
const std::chrono::milliseconds NextRequestGrace(10);

// Where the request head in bytes ends (after its first empty line), or npos.
// The search begins at lineStart, the start of a line, and leaves it at the
// start of the last line begun, so that a head that comes in small pieces is
// not searched again from its start.
size_t findHeadEnd(const std::string& bytes, size_t& lineStart) {
    while(true) {
        size_t newline = bytes.find('\n', lineStart);
        if(newline == std::string::npos) {
            return std::string::npos;
        }
        size_t length = newline - lineStart;
        if(length == 0 || (length == 1 && bytes[lineStart] == '\r')) {
            return newline + 1;
        }
        lineStart = newline + 1;
    }
}

bool hasWholeHead(const std::string& bytes) {
    size_t lineStart = 0;
    return findHeadEnd(bytes, lineStart) != std::string::npos;
}

// A view of a connection's socket whose reads first return the bytes that the
// listener has already received. While the head is read, the stream ends with
// those bytes, so that reading a head never waits on a pool thread. It shares
// the connection's descriptor but leaves closing it to the connection's socket.
class PrefixedSocketImpl : public Poco::Net::StreamSocketImpl {
public:
    PrefixedSocketImpl(const Poco::Net::StreamSocket& connection, std::string received)
        : Poco::Net::StreamSocketImpl(connection.impl()->sockfd()),
          connection_(connection),
          received_(std::move(received))
    {}

    using Poco::Net::StreamSocketImpl::receiveBytes;

    int receiveBytes(void* buffer, int length, int flags) override {
        if(offset_ < received_.size()) {
            size_t n = std::min(received_.size() - offset_, (size_t)std::max(length, 0));
            std::memcpy(buffer, received_.data() + offset_, n);
            offset_ += n;
            return (int)n;
        }
        if(headOnly_) {
            return 0;
        }
        return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }

    void close() override {
        reset();
    }

    // The head has been read; from now on reads go on to the connection.
    void readBody() {
        headOnly_ = false;
    }

    std::string unread() const {
        return received_.substr(offset_);
    }

protected:
    ~PrefixedSocketImpl() override {
        reset();
    }

private:
    Poco::Net::StreamSocket connection_;
    std::string received_;
    size_t offset_ = 0;
    bool headOnly_ = true;
};

void sendErrorResponse(Poco::Net::HTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status) {
    try {
        Poco::Net::HTTPServerResponseImpl response(session);
        response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
        response.setStatusAndReason(status);
        response.setKeepAlive(false);
        response.send();
    } catch(const Poco::Exception&) {
    }
}

// One request served on a pool thread: whether the connection stays open for
// the next, and the bytes of it that were read already.
struct Served {
    bool keepAlive;
    std::string rest;
};

// A connection that waits for its request head.
struct Waiting {
    std::string received;
    size_t lineStart;
    Clock::time_point deadline;
};

// A connection handed to the pool, queued or being served.
struct Handed {
    std::string received;
    bool headComplete;
    bool started;
};

class Connections : public std::enable_shared_from_this<Connections> {
public:
    Connections(
        const Poco::Net::ServerSocket& socket,
        Poco::ThreadPool& threadPool,
        Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
        Poco::Net::HTTPServerParams::Ptr params
    )
        : listenSocket_(socket),
          threadPool_(threadPool),
          factory_(std::move(factory)),
          params_(std::move(params))
    {}

    ~Connections() {
        if(dispatcher_ != nullptr) {
            dispatcher_->stop();
            dispatcher_->release();
        }
    }

    void start();
    void run();
    void serve(const Poco::Net::StreamSocket& connection);
    void stopAccepting();
    int openConnections() const;
    void closeAll();

private:
    void runRound_();
    void acceptNew_();
    void resumeAccepting_(Clock::time_point now);
    bool evictOne_();
    void receive_(const Poco::Net::Socket& socket);
    void wait_(const Poco::Net::Socket& socket, std::string received);
    void drop_(const Poco::Net::Socket& socket);
    void dispatch_(const Poco::Net::Socket& socket, std::string received, bool headComplete);
    void expire_(Clock::time_point now);
    bool awaitHead_(const Poco::Net::StreamSocket& connection, std::string& received);
    std::optional<Handed> take_(const Poco::Net::Socket& connection);
    void handBack_(const Poco::Net::Socket& connection, std::optional<std::string> received);
    Served serveOne_(const Poco::Net::StreamSocket& connection, std::string received, bool headComplete);
    bool handleRequest_(Poco::Net::HTTPServerSession& session, PrefixedSocketImpl& socket);

    Poco::Net::ServerSocket listenSocket_;
    Poco::ThreadPool& threadPool_;
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory_;
    Poco::Net::HTTPServerParams::Ptr params_;
    Poco::Net::TCPServerDispatcher* dispatcher_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Poco::Net::PollSet pollSet_;
    std::map<Poco::Net::Socket, Waiting> waiting_;
    std::map<Poco::Net::Socket, Handed> handed_;
    bool accepting_ = true;
    std::optional<Clock::time_point> acceptPausedUntil_;
    bool closed_ = false;
    Clock::time_point nextExpiry_ = Clock::now();
};

// Runs one handed connection on a pool thread.
class Runner : public Poco::Net::TCPServerConnection {
public:
    Runner(const Poco::Net::StreamSocket& socket, std::shared_ptr<Connections> connections)
        : Poco::Net::TCPServerConnection(socket),
          connections_(std::move(connections))
    {}

    void run() override {
        if(connections_) {
            connections_->serve(socket());
        }
    }

private:
    std::shared_ptr<Connections> connections_;
};

class RunnerFactory : public Poco::Net::TCPServerConnectionFactory {
public:
    explicit RunnerFactory(std::weak_ptr<Connections> connections)
        : connections_(std::move(connections))
    {}

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
        return new Runner(socket, connections_.lock());
    }

private:
    std::weak_ptr<Connections> connections_;
};

void Connections::start() {
    dispatcher_ = new Poco::Net::TCPServerDispatcher(new RunnerFactory(weak_from_this()), threadPool_, params_);
    // Accepts until none is left, without a poll of its own.
    listenSocket_.setBlocking(false);
    pollSet_.add(listenSocket_, Poco::Net::PollSet::POLL_READ);
}

// The listener's thread.
void Connections::run() {
    while(true) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if(closed_) {
                return;
            }
            if(pollSet_.empty()) {
                wake_.wait_for(lock, std::chrono::microseconds(PollInterval.totalMicroseconds()));
                continue;
            }
        }
        try {
            runRound_();
        } catch(const std::exception& e) {
            WARNING_LOG("HTTP listener failed with exception (going on): ", e.what());
            std::this_thread::sleep_for(std::chrono::microseconds(PollInterval.totalMicroseconds()));
        }
    }
}

void Connections::runRound_() {
    Poco::Net::PollSet::SocketModeMap ready = pollSet_.poll(PollInterval);
    std::lock_guard<std::mutex> lock(mutex_);
    if(closed_) {
        return;
    }
    for(const std::pair<const Poco::Net::Socket, int>& entry : ready) {
        if(entry.first == listenSocket_) {
            acceptNew_();
        } else {
            receive_(entry.first);
        }
    }
    Clock::time_point now = Clock::now();
    resumeAccepting_(now);
    expire_(now);
}

void Connections::acceptNew_() {
    for(int i = 0; accepting_ && !acceptPausedUntil_ && i < AcceptsPerRound; ++i) {
        Poco::Net::StreamSocket connection;
        try {
            connection = listenSocket_.acceptConnection();
        } catch(const Poco::Exception& e) {
            if(e.code() == POCO_EWOULDBLOCK) {
                return;
            }
            // Out of descriptors: the connection that waits longest makes room.
            if(e.code() == POCO_EMFILE && evictOne_()) {
                continue;
            }
            pollSet_.remove(listenSocket_);
            acceptPausedUntil_ = Clock::now() + AcceptPause;
            return;
        }
        try {
            connection.setNoDelay(true);
        } catch(const Poco::Exception&) {
            // A connection already gone is dropped when it is read.
        }
        wait_(connection, "");
    }
}

void Connections::resumeAccepting_(Clock::time_point now) {
    if(accepting_ && acceptPausedUntil_ && now >= *acceptPausedUntil_) {
        acceptPausedUntil_.reset();
        pollSet_.add(listenSocket_, Poco::Net::PollSet::POLL_READ);
    }
}

bool Connections::evictOne_() {
    auto oldest = waiting_.end();
    for(auto it = waiting_.begin(); it != waiting_.end(); ++it) {
        if(oldest == waiting_.end() || it->second.deadline < oldest->second.deadline) {
            oldest = it;
        }
    }
    if(oldest == waiting_.end()) {
        return false;
    }
    drop_(Poco::Net::Socket(oldest->first));
    return true;
}

void Connections::receive_(const Poco::Net::Socket& socket) {
    auto it = waiting_.find(socket);
    if(it == waiting_.end()) {
        return;
    }
    char buffer[ReceiveBlock];
    int n = 0;
    try {
        n = Poco::Net::StreamSocket(socket).receiveBytes(buffer, sizeof(buffer));
    } catch(const Poco::Exception&) {
    }
    if(n <= 0) {
        drop_(socket);
        return;
    }
    std::string& received = it->second.received;
    received.append(buffer, (size_t)n);
    bool headComplete = findHeadEnd(received, it->second.lineStart) != std::string::npos;
    if(headComplete || received.size() > MaxHeadBytes) {
        std::string bytes = std::move(received);
        drop_(socket);
        dispatch_(socket, std::move(bytes), headComplete);
    }
}

void Connections::wait_(const Poco::Net::Socket& socket, std::string received) {
    Clock::time_point deadline = Clock::now() + std::chrono::microseconds(params_->getKeepAliveTimeout().totalMicroseconds());
    waiting_.insert_or_assign(socket, Waiting{std::move(received), 0, deadline});
    pollSet_.add(socket, Poco::Net::PollSet::POLL_READ);
    wake_.notify_one();
}

void Connections::drop_(const Poco::Net::Socket& socket) {
    pollSet_.remove(socket);
    waiting_.erase(socket);
}

void Connections::dispatch_(const Poco::Net::Socket& socket, std::string received, bool headComplete) {
    // A full queue turns the connection away, as POCO's own server does.
    if(dispatcher_->queuedConnections() >= params_->getMaxQueued()) {
        return;
    }
    handed_.insert_or_assign(socket, Handed{std::move(received), headComplete, false});
    dispatcher_->enqueue(Poco::Net::StreamSocket(socket));
}

void Connections::expire_(Clock::time_point now) {
    if(now < nextExpiry_) {
        return;
    }
    nextExpiry_ = now + std::chrono::microseconds(PollInterval.totalMicroseconds());
    for(auto it = waiting_.begin(); it != waiting_.end();) {
        if(it->second.deadline <= now) {
            pollSet_.remove(it->first);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

void Connections::stopAccepting() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    if(pollSet_.has(listenSocket_)) {
        pollSet_.remove(listenSocket_);
    }
}

int Connections::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)(waiting_.size() + handed_.size());
}

void Connections::closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    accepting_ = false;
    if(pollSet_.has(listenSocket_)) {
        pollSet_.remove(listenSocket_);
    }
    while(!waiting_.empty()) {
        drop_(Poco::Net::Socket(waiting_.begin()->first));
    }
    dispatcher_->stop();
    for(auto it = handed_.begin(); it != handed_.end();) {
        if(!it->second.started) {
            it = handed_.erase(it);
            continue;
        }
        try {
            Poco::Net::StreamSocket(it->first).shutdown();
        } catch(const Poco::Exception&) {
        }
        ++it;
    }
    wake_.notify_one();
}

// On a pool thread: the handed connection's requests while their heads are
// there already; then the connection waits again without a thread, or closes.
void Connections::serve(const Poco::Net::StreamSocket& connection) {
    std::optional<Handed> handed = take_(connection);
    if(!handed) {
        return;
    }
    std::string received = std::move(handed->received);
    bool headComplete = handed->headComplete;
    while(true) {
        Served served = serveOne_(connection, std::move(received), headComplete);
        if(!served.keepAlive) {
            handBack_(connection, std::nullopt);
            return;
        }
        received = std::move(served.rest);
        if(!awaitHead_(connection, received)) {
            handBack_(connection, std::move(received));
            return;
        }
        headComplete = true;
    }
}

// Receives what the connection sends within a short grace, while no other
// connection waits for a pool thread; true when a whole head is there.
bool Connections::awaitHead_(const Poco::Net::StreamSocket& connection, std::string& received) {
    Clock::time_point end = Clock::now() + NextRequestGrace;
    Poco::Net::StreamSocket socket(connection);
    char buffer[ReceiveBlock];
    while(!hasWholeHead(received)) {
        Clock::time_point now = Clock::now();
        if(now >= end || received.size() > MaxHeadBytes || dispatcher_->queuedConnections() > 0) {
            return false;
        }
        try {
            Poco::Timespan left(std::chrono::duration_cast<std::chrono::microseconds>(end - now).count());
            if(!socket.poll(left, Poco::Net::Socket::SELECT_READ)) {
                return false;
            }
            int n = socket.receiveBytes(buffer, sizeof(buffer));
            if(n <= 0) {
                return false;
            }
            received.append(buffer, (size_t)n);
        } catch(const Poco::Exception&) {
            return false;
        }
    }
    return true;
}

std::optional<Handed> Connections::take_(const Poco::Net::Socket& connection) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handed_.find(connection);
    if(it == handed_.end() || closed_) {
        return std::nullopt;
    }
    it->second.started = true;
    return Handed{std::move(it->second.received), it->second.headComplete, true};
}

// Ends the connection's turn on the pool: it waits for its next request with
// the bytes received so far, or closes when there are none to wait with.
void Connections::handBack_(const Poco::Net::Socket& connection, std::optional<std::string> received) {
    std::lock_guard<std::mutex> lock(mutex_);
    handed_.erase(connection);
    if(received && !closed_) {
        wait_(connection, std::move(*received));
    }
}

Served Connections::serveOne_(const Poco::Net::StreamSocket& connection, std::string received, bool headComplete) {
    PrefixedSocketImpl* prefixed = new PrefixedSocketImpl(connection, std::move(received));
    Poco::Net::StreamSocket socket(prefixed);
    Poco::Net::HTTPServerSession session(socket, params_);
    bool keepAlive = false;
    if(headComplete) {
        keepAlive = handleRequest_(session, *prefixed);
    } else {
        sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    Poco::Buffer<char> buffered(0);
    session.drainBuffer(buffered);
    return Served{keepAlive, std::string(buffered.begin(), buffered.size()) + prefixed->unread()};
}

// As POCO's own server connection serves one request.
bool Connections::handleRequest_(Poco::Net::HTTPServerSession& session, PrefixedSocketImpl& socket) {
    try {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, params_);
        socket.readBody();
        response.setDate(Poco::Timestamp());
        response.setVersion(request.getVersion());
        response.setKeepAlive(params_->getKeepAlive() && request.getKeepAlive());
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(factory_->createRequestHandler(request));
        if(request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK) {
            response.sendContinue();
        }
        handler->handleRequest(request, response);
        return response.getKeepAlive();
    } catch(const Poco::Net::NoMessageException&) {
        return false;
    } catch(const Poco::Net::MessageException&) {
        sendErrorResponse(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return false;
    } catch(const Poco::Exception&) {
        return false;
    }
}

}

HTTPListener::HTTPListener(
    const Poco::Net::ServerSocket& socket,
    Poco::ThreadPool& threadPool,
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
    Poco::Net::HTTPServerParams::Ptr params
)
    : connections_(std::make_shared<http_listener_::Connections>(socket, threadPool, std::move(factory), std::move(params)))
{
    connections_->start();
    thread_ = std::thread([connections = connections_]() { connections->run(); });
}

HTTPListener::~HTTPListener() {
    closeAll();
    thread_.join();
}

void HTTPListener::stopAccepting() {
    connections_->stopAccepting();
}

int HTTPListener::openConnections() const {
    return connections_->openConnections();
}

void HTTPListener::closeAll() {
    connections_->closeAll();
}

}
