#pragma once

// The HTTP server's connections: accepted and driven on a thread of their
// own, their requests served on the pool's threads.

#include "http_connection.hpp"

#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <memory>
#include <thread>

namespace ambertallow {

namespace http_listener_ {
class Connections;
}

// Accepts the HTTP server's connections and drives them on one thread of its
// own, without blocking: request heads and bodies are received and answers
// sent there, each within the deadlines of the limits. A request goes to a
// pool thread only once its body is whole; the pool thread renders its answer
// and sends what the socket takes at once, never waiting on the client, so
// clients that are slow to send or never read cannot take the pool from the
// others. A connection's next request is read only after its answer has been
// sent; the thread that sent it whole waits up to 10 ms for that request
// while no other request waits for a thread.
class HTTPListener {
public:
    // Starts accepting at once. At most maxQueued requests wait for a pool
    // thread; more are refused with 503.
    HTTPListener(
        const Poco::Net::ServerSocket& socket,
        Poco::ThreadPool& threadPool,
        std::shared_ptr<HTTPRequestServer> server,
        const HTTPConnectionLimits& limits,
        int maxQueued
    );
    // Closes what is still open, as closeAll does.
    ~HTTPListener();
    HTTPListener(const HTTPListener&) = delete;
    HTTPListener& operator=(const HTTPListener&) = delete;

    // Takes no new connection; the open ones are still served.
    void stopAccepting();

    // Connections that are open, whatever they wait for.
    int openConnections() const;

    // Closes every connection, cutting short the answers being sent.
    void closeAll();

private:
    std::shared_ptr<http_listener_::Connections> connections_;
    std::thread thread_;
};

}
