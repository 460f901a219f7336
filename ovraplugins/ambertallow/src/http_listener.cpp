/*
 * Accepts connections and polls them on one listener thread, and hands complete requests to pool
 * threads. After each step of a connection, apply_ turns its Next into a poll mode, a handover or
 * a close. mutex_ guards the maps and flags shared by the threads; the listener drives connections
 * while holding it, whereas a pool thread enters its socket in claimed_ and then works without it
 * until release_. A request travels through handed_, keyed by its socket, because the dispatcher's
 * queue carries just the socket. start must come before run, and closeAll makes run return.
 */
#include "http_listener.hpp"

#include "common.hpp"
#include "platform.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/PollSet.h>
#include <Poco/Net/SocketDefs.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace ambertallow {

namespace http_listener_ {

using Clock = std::chrono::steady_clock;
using Next = HTTPConnection::Next;

// A quarter of a second: the longest wait of one round, the least time between two deadline scans,
// and the pause after a failed round.
const Poco::Timespan PollInterval(0, 250000);
const std::chrono::milliseconds AcceptPause(100);
// Limits one round's accepts so that a rush of new clients does not hold up the connections
// already open.
const int AcceptsPerRound = 64;
// How long a pool thread that has answered waits for the connection's next
// request, while no other request waits for a thread, before it leaves the
// connection to the listener.
const Poco::Timespan NextRequestGrace(0, 10000);

// Held by the HTTPListener, by its thread and by the Runners at work, so it lives until the last
// of them is done.
class Connections : public std::enable_shared_from_this<Connections> {
public:
    Connections(
        const Poco::Net::ServerSocket& socket,
        Poco::ThreadPool& threadPool,
        std::shared_ptr<HTTPRequestServer> server,
        const HTTPConnectionLimits& limits,
        int maxQueued
    )
        : listenSocket_(socket),
          threadPool_(threadPool),
          server_(std::move(server)),
          limits_(limits),
          maxQueued_(maxQueued)
    {}

    // dispatcher_ is null when start did not get as far as creating it. It is reference counted,
    // hence release instead of delete.
    ~Connections() {
        if(dispatcher_ != nullptr) {
            dispatcher_->stop();
            dispatcher_->release();
        }
    }

    void start();
    void run();
    void serve(const Poco::Net::Socket& socket);
    void stopAccepting();
    int openConnections() const;
    void closeAll();

private:
    using Entry = std::map<Poco::Net::Socket, std::shared_ptr<HTTPConnection>>::iterator;

    void runRound_();
    void acceptNew_();
    void pauseAccepting_(const Poco::Exception& e);
    void resumeAccepting_(Clock::time_point now);
    bool evictOne_();
    void onReady_(const Poco::Net::Socket& socket);
    void apply_(Entry entry, Next next);
    void dispatch_(Entry entry);
    void poll_(const Poco::Net::Socket& socket, int mode);
    void close_(Entry entry);
    void expire_(Clock::time_point now);
    std::optional<ReceivedRequest> take_(const Poco::Net::Socket& socket);
    std::optional<ReceivedRequest> giveAnswer_(const Poco::Net::Socket& socket, OutgoingAnswer answer);
    std::shared_ptr<HTTPConnection> claim_(const Poco::Net::Socket& socket);
    void release_(const Poco::Net::Socket& socket, Next next);

    Poco::Net::ServerSocket listenSocket_;
    Poco::ThreadPool& threadPool_;
    std::shared_ptr<HTTPRequestServer> server_;
    const HTTPConnectionLimits limits_;
    const int maxQueued_;
    Poco::Net::TCPServerDispatcher* dispatcher_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    Poco::Net::PollSet pollSet_;
    // The mode under which pollSet_ watches a connection; a socket without an entry is not
    // watched. The listening socket is not recorded here.
    std::map<Poco::Net::Socket, int> pollModes_;
    std::map<Poco::Net::Socket, std::shared_ptr<HTTPConnection>> connections_;
    // Requests between dispatch_ and take_. Closing a connection removes its entry, so a queued
    // Runner then finds nothing to serve.
    std::map<Poco::Net::Socket, ReceivedRequest> handed_;
    // Connections that a pool thread drives outside the lock for a while.
    std::set<Poco::Net::Socket> claimed_;
    bool accepting_ = true;
    // While set, the listening socket is out of pollSet_.
    std::optional<Clock::time_point> acceptPausedUntil_;
    // Since the last failed accept, until one succeeds.
    bool acceptFailing_ = false;
    bool closed_ = false;
    Clock::time_point nextExpiry_ = Clock::now();
};

// Serves one handed request on a pool thread.
class Runner : public Poco::Net::TCPServerConnection {
public:
    Runner(const Poco::Net::StreamSocket& socket, std::shared_ptr<Connections> connections)
        : Poco::Net::TCPServerConnection(socket),
          connections_(std::move(connections))
    {}

    void run() override {
        // Null when the Connections object was already gone as the Runner was created.
        if(connections_) {
            connections_->serve(socket());
        }
    }

private:
    std::shared_ptr<Connections> connections_;
};

// Holds a weak pointer because the dispatcher owns the factory and Connections holds the
// dispatcher; a shared one would close a cycle that keeps all three alive.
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

// Separate from the constructor because weak_from_this needs an object that a shared_ptr already
// owns.
void Connections::start() {
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams();
    params->setMaxQueued(maxQueued_);
    dispatcher_ = new Poco::Net::TCPServerDispatcher(new RunnerFactory(weak_from_this()), threadPool_, params);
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
            // Also while no connection is polled, when nothing else would wake the thread.
            resumeAccepting_(Clock::now());
            // With nothing to poll, the thread waits on wake_, which gives up the lock meanwhile;
            // poll_ and closeAll notify it. The loop then checks closed_ again.
            if(pollSet_.empty()) {
                wake_.wait_for(lock, std::chrono::microseconds(PollInterval.totalMicroseconds()));
                continue;
            }
        }
        try {
            runRound_();
        } catch(const std::exception& e) {
            WARNING_LOG("HTTP listener failed with exception (going on): ", e.what());
            // Keeps an error that comes back every round from turning into a busy loop.
            std::this_thread::sleep_for(std::chrono::microseconds(PollInterval.totalMicroseconds()));
        }
    }
}

void Connections::runRound_() {
    // Polls without the lock, so that pool threads can give connections back meanwhile. The result
    // may be out of date once the lock is held, which is why closed_ is checked and onReady_ looks
    // the socket up again.
    Poco::Net::PollSet::SocketModeMap ready = pollSet_.poll(PollInterval);
    std::lock_guard<std::mutex> lock(mutex_);
    if(closed_) {
        return;
    }
    for(const std::pair<const Poco::Net::Socket, int>& entry : ready) {
        if(entry.first == listenSocket_) {
            acceptNew_();
        } else {
            onReady_(entry.first);
        }
    }
    // Comes after the ready sockets, so bytes that have already arrived can extend a deadline
    // before it is judged.
    expire_(Clock::now());
}

void Connections::acceptNew_() {
    for(int i = 0; accepting_ && !acceptPausedUntil_ && i < AcceptsPerRound; ++i) {
        Poco::Net::StreamSocket socket;
        try {
            socket = listenSocket_.acceptConnection();
        } catch(const Poco::Exception& e) {
            if(e.code() == POCO_EWOULDBLOCK) {
                return;
            }
            // Out of descriptors: the connection that waits longest makes room.
            if(e.code() == POCO_EMFILE && evictOne_()) {
                continue;
            }
            // Other failures, or no connection to evict, stop accepting for a while.
            pauseAccepting_(e);
            return;
        }
        platform::closeOnExec(socket.impl()->sockfd());
        if(acceptFailing_) {
            INFO_LOG("Accepting HTTP connections again");
            acceptFailing_ = false;
        }
        try {
            socket.setNoDelay(true);
            std::shared_ptr<HTTPConnection> connection = std::make_shared<HTTPConnection>(socket, *server_, limits_);
            // The constructor cannot return a Next; a new connection has no input, so it starts
            // with Read.
            apply_(connections_.emplace(socket, std::move(connection)).first, Next::Read);
        } catch(const Poco::Exception&) {
            // A connection already gone is not kept.
        }
    }
}

// Out of resources (descriptors, memory): no connection is taken for a while.
void Connections::pauseAccepting_(const Poco::Exception& e) {
    // Logs the first failure of a series; acceptFailing_ is cleared by the next successful accept.
    if(!acceptFailing_) {
        WARNING_LOG("Accepting HTTP connections failed (", e.displayText(), "), trying again every ", AcceptPause.count(), " ms");
        acceptFailing_ = true;
    }
    // With a client still waiting, the listening socket would stay readable and make every poll
    // return at once.
    pollSet_.remove(listenSocket_);
    acceptPausedUntil_ = Clock::now() + AcceptPause;
}

void Connections::resumeAccepting_(Clock::time_point now) {
    // After stopAccepting or closeAll, accepting_ is false and a pause that runs out no longer
    // brings the socket back.
    if(accepting_ && acceptPausedUntil_ && now >= *acceptPausedUntil_) {
        acceptPausedUntil_.reset();
        pollSet_.add(listenSocket_, Poco::Net::PollSet::POLL_READ);
    }
}

// Closes the connection that has waited longest for a request and tells whether there was one.
// Every head gets the same headTimeout, so the earliest deadline marks the longest wait: of two
// that end in 3 s and 8 s, the first goes. Connections that are receiving a body, being served or
// sending an answer are not candidates.
bool Connections::evictOne_() {
    auto oldest = connections_.end();
    for(auto it = connections_.begin(); it != connections_.end(); ++it) {
        bool candidate = it->second->waitsForRequest() && !claimed_.count(it->first);
        if(candidate && (oldest == connections_.end() || it->second->deadline() < oldest->second->deadline())) {
            oldest = it;
        }
    }
    if(oldest == connections_.end()) {
        return false;
    }
    close_(oldest);
    return true;
}

void Connections::onReady_(const Poco::Net::Socket& socket) {
    auto it = connections_.find(socket);
    // The connection may have been closed since the poll, for instance evicted by an accept
    // earlier in this round.
    if(it == connections_.end()) {
        return;
    }
    auto mode = pollModes_.find(socket);
    Clock::time_point now = Clock::now();
    // The watched mode picks the call, not the mode that the poll reported.
    bool writing = mode != pollModes_.end() && mode->second == Poco::Net::PollSet::POLL_WRITE;
    apply_(it, writing ? it->second->onWritable(now) : it->second->onReadable(now));
}

// Does what the connection asks for next.
void Connections::apply_(Entry entry, Next next) {
    switch(next) {
    case Next::Read:
        poll_(entry->first, Poco::Net::PollSet::POLL_READ);
        break;
    case Next::Write:
        poll_(entry->first, Poco::Net::PollSet::POLL_WRITE);
        break;
    case Next::Hold:
        poll_(entry->first, 0);
        break;
    case Next::Serve:
        // Unwatched before the handover, so the listener does not drive the connection while a
        // pool thread serves it.
        poll_(entry->first, 0);
        dispatch_(entry);
        break;
    case Next::Close:
        close_(entry);
        break;
    }
}

void Connections::dispatch_(Entry entry) {
    // Checked before enqueueing so that the client gets a 503 answer. The refusal's own Next goes
    // through apply_, which may erase the entry, so entry must not be used afterwards.
    if(dispatcher_->queuedConnections() >= maxQueued_) {
        apply_(entry, entry->second->refuseBusy(Clock::now()));
        return;
    }
    // Stored before the socket is enqueued, since the Runner gets nothing but the socket and looks
    // the request up by it.
    handed_.insert_or_assign(entry->first, entry->second->takeRequest());
    dispatcher_->enqueue(Poco::Net::StreamSocket(entry->first));
}

// Watches the socket for mode (reading or writing), or not at all for 0.
void Connections::poll_(const Poco::Net::Socket& socket, int mode) {
    auto it = pollModes_.find(socket);
    if(mode == 0) {
        if(it != pollModes_.end()) {
            pollSet_.remove(socket);
            pollModes_.erase(it);
        }
    } else if(it == pollModes_.end()) {
        pollSet_.add(socket, mode);
        pollModes_.emplace(socket, mode);
    } else if(it->second != mode) {
        pollSet_.update(socket, mode);
        it->second = mode;
    }
    // The listener thread may be waiting because pollSet_ was empty.
    wake_.notify_one();
}

// A connection that a pool thread drives is only shut down; it closes when that thread lets go.
void Connections::close_(Entry entry) {
    // Leaves the poll set while the socket is still open. The map entry goes last, because entry
    // is needed up to there.
    poll_(entry->first, 0);
    handed_.erase(entry->first);
    if(claimed_.count(entry->first)) {
        entry->second->shutdown();
    } else {
        entry->second->close();
    }
    connections_.erase(entry);
}

void Connections::expire_(Clock::time_point now) {
    // Rounds can follow each other quickly under load; this keeps the scan of all connections to
    // about four a second.
    if(now < nextExpiry_) {
        return;
    }
    nextExpiry_ = now + std::chrono::microseconds(PollInterval.totalMicroseconds());
    for(auto it = connections_.begin(); it != connections_.end();) {
        // Taken first because close_ erases the entry and so invalidates it. A connection being
        // served has the latest possible deadline and does not expire.
        auto next = std::next(it);
        if(it->second->deadline() <= now && !claimed_.count(it->first)) {
            close_(it);
        }
        it = next;
    }
}

// Open connections are kept and go on being served, including their later requests.
void Connections::stopAccepting() {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = false;
    // During an accept pause the socket has already been removed.
    if(pollSet_.has(listenSocket_)) {
        pollSet_.remove(listenSocket_);
    }
}

int Connections::openConnections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)connections_.size();
}

void Connections::closeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on take_ and claim_ give nothing and release_ applies nothing, so pool threads
    // still at work end their loops after the current request. The destructor's call after an
    // earlier one finds no connections left.
    closed_ = true;
    accepting_ = false;
    if(pollSet_.has(listenSocket_)) {
        pollSet_.remove(listenSocket_);
    }
    dispatcher_->stop();
    while(!connections_.empty()) {
        close_(connections_.begin());
    }
    wake_.notify_one();
}

// On a pool thread: the handed request's answer, given back to its
// connection, and the connection's next requests while they come at once.
void Connections::serve(const Poco::Net::Socket& socket) {
    // Empty when the connection was closed while its request waited in the queue.
    std::optional<ReceivedRequest> request = take_(socket);
    while(request) {
        // Runs without the lock, so a slow request does not hold up the listener.
        OutgoingAnswer answer = server_->serve(std::move(*request));
        request = giveAnswer_(socket, std::move(answer));
    }
}

// Hands the answer to the connection and, while no other request waits for
// a thread, waits briefly for the connection's next request: keep-alive
// clients mostly send it at once, and it is spared the way through the
// listener. The next request when this thread may serve it.
std::optional<ReceivedRequest> Connections::giveAnswer_(const Poco::Net::Socket& socket, OutgoingAnswer answer) {
    std::shared_ptr<HTTPConnection> connection = claim_(socket);
    // The connection is gone or closeAll has run, and the answer is dropped.
    if(!connection) {
        return std::nullopt;
    }
    // Sends outside the lock as much as the socket takes. When something is left, next is Write
    // and the listener sends the rest.
    Next next = connection->onAnswer(std::move(answer), Clock::now());
    if(next == Next::Read && dispatcher_->queuedConnections() == 0) {
        bool readable = false;
        try {
            // Waits at most 10 ms. A poll that throws leaves readable false, and the connection
            // goes back to the listener to be read there.
            readable = Poco::Net::Socket(socket).poll(NextRequestGrace, Poco::Net::Socket::SELECT_READ);
        } catch(const Poco::Exception&) {
        }
        if(readable) {
            // If just part of a request has come, this gives Read and the listener waits for the
            // rest.
            next = connection->onReadable(Clock::now());
        }
    }
    std::optional<ReceivedRequest> request;
    if(next == Next::Serve) {
        request = connection->takeRequest();
        // This thread serves the request itself, so release_ must not see Serve, which would
        // dispatch it again. Hold keeps the socket unwatched meanwhile.
        next = Next::Hold;
    }
    release_(socket, next);
    return request;
}

// The connection, which the listener leaves alone until it is released.
std::shared_ptr<HTTPConnection> Connections::claim_(const Poco::Net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = connections_.find(socket);
    if(closed_ || it == connections_.end()) {
        return nullptr;
    }
    claimed_.insert(socket);
    return it->second;
}

void Connections::release_(const Poco::Net::Socket& socket, Next next) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unclaimed before apply_, because close_ merely shuts a claimed connection down and a
    // Next::Close would leave its socket open.
    claimed_.erase(socket);
    auto it = connections_.find(socket);
    if(!closed_ && it != connections_.end()) {
        apply_(it, next);
    }
}

std::optional<ReceivedRequest> Connections::take_(const Poco::Net::Socket& socket) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handed_.find(socket);
    if(it == handed_.end() || closed_) {
        return std::nullopt;
    }
    // Moved out and erased, so a handed request is served once.
    ReceivedRequest request = std::move(it->second);
    handed_.erase(it);
    return request;
}

}

HTTPListener::HTTPListener(
    const Poco::Net::ServerSocket& socket,
    Poco::ThreadPool& threadPool,
    std::shared_ptr<HTTPRequestServer> server,
    const HTTPConnectionLimits& limits,
    int maxQueued
)
    : connections_(std::make_shared<http_listener_::Connections>(socket, threadPool, std::move(server), limits, maxQueued))
{
    connections_->start();
    // The thread has its own shared pointer, and it starts after start has set up the dispatcher
    // and the poll set that run uses.
    thread_ = std::thread([connections = connections_]() { connections->run(); });
}

HTTPListener::~HTTPListener() {
    // Must come before the join: run returns once closed_ is set, and without that the join would
    // not end.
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
