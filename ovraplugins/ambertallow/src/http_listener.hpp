#pragma once

// The HTTP server's connections: accepted and watched on a thread of their
// own, served one request at a time on the pool's threads.

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <memory>
#include <thread>

namespace ambertallow {

namespace http_listener_ {
class Connections;
}

// Accepts the HTTP server's connections and keeps every connection that waits
// for a request on one thread of its own, without a pool thread. A connection
// goes to the pool only when its request head has arrived whole, for one
// request at a time, so idle and slow clients cannot take the pool from the
// others. A head must arrive within the keep-alive time-out of the parameters
// and within 64 KiB; a longer one is refused with 400. Requests are served with
// POCO's request and response objects and a handler from the factory.
class HTTPListener {
public:
    // Starts accepting at once.
    HTTPListener(
        const Poco::Net::ServerSocket& socket,
        Poco::ThreadPool& threadPool,
        Poco::Net::HTTPRequestHandlerFactory::Ptr factory,
        Poco::Net::HTTPServerParams::Ptr params
    );
    // Closes what is still open, as closeAll does.
    ~HTTPListener();
    HTTPListener(const HTTPListener&) = delete;
    HTTPListener& operator=(const HTTPListener&) = delete;

    // Takes no new connection; the open ones are still served.
    void stopAccepting();

    // Connections that wait for a request, wait for a pool thread or are served.
    int openConnections() const;

    // Closes every connection, cutting short the answers being written.
    void closeAll();

private:
    std::shared_ptr<http_listener_::Connections> connections_;
    std::thread thread_;
};

}
