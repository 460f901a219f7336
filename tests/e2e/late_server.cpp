/*
 * Runs an HTTP server on a loopback port chosen by the kernel and holds back its answers for a set
 * time. The factory makes a handler per request, and the handler sleeps on a condition variable in
 * the shared State until the delay has passed or the server stops. The destructor raises the stop
 * flag and wakes the sleepers before it stops the server, so that they need not sit out their
 * delay.
 */
#include "late_server.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace e2e {

// Shared with the connections, which may still run once the server is gone.
struct LateServer::State {
    std::chrono::seconds delay;
    std::string body;
    std::string contentType;
    std::vector<std::pair<std::string, std::string>> headers;
    std::mutex mutex;
    std::condition_variable stopped;
    // Guarded by the mutex, while the two counters are atomic so that a test can read them at any
    // time without it.
    bool stopping = false;
    std::atomic<int> requests{0};
    std::atomic<int> answered{0};
};

namespace {

class LateAnswer : public Poco::Net::HTTPRequestHandler {
public:
    explicit LateAnswer(std::shared_ptr<LateServer::State> state) : state_(std::move(state)) {}

    void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) override {
        // Counted on arrival, so requests() can be ahead of answered() by those still waiting or
        // cut short.
        ++state_->requests;
        {
            std::unique_lock lock(state_->mutex);
            // Returns the predicate's value: true means stopping, and the request ends unanswered;
            // false means the full delay has passed. The lock is released during the wait, so
            // several requests can wait side by side.
            if(state_->stopped.wait_for(lock, state_->delay, [this]() { return state_->stopping; })) {
                return;
            }
        }
        response.setContentType(state_->contentType);
        response.set("Cache-Control", "no-store");
        for(const auto& [name, value] : state_->headers) {
            // set replaces a header of the same name, so a caller's Cache-Control wins over the
            // one above.
            response.set(name, value);
        }
        response.sendBuffer(state_->body.data(), state_->body.size());
        ++state_->answered;
    }

private:
    std::shared_ptr<LateServer::State> state_;
};

class LateAnswers : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit LateAnswers(std::shared_ptr<LateServer::State> state) : state_(std::move(state)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new LateAnswer(state_); }

private:
    std::shared_ptr<LateServer::State> state_;
};

}

struct LateServer::Server {
    Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
    std::unique_ptr<Poco::Net::HTTPServer> http;
};

LateServer::LateServer(std::chrono::seconds delay, std::string body, std::string contentType,
                       std::vector<std::pair<std::string, std::string>> headers)
    : state_(std::make_shared<State>()), server_(std::make_unique<Server>()) {
    // The state is filled in before the server starts, since handlers read these fields without
    // the lock.
    state_->delay = delay;
    state_->body = std::move(body);
    state_->contentType = std::move(contentType);
    state_->headers = std::move(headers);
    auto* params = new Poco::Net::HTTPServerParams();
    params->setKeepAlive(false);
    // The connection timeout stays a minute above the delay: 65 s for a delay of 5 s.
    params->setTimeout(Poco::Timespan((long)delay.count() + 60, 0));
    // The server takes ownership of both the factory and the parameters, so neither is deleted
    // here.
    server_->http = std::make_unique<Poco::Net::HTTPServer>(new LateAnswers(state_), server_->socket, params);
    server_->http->start();
}

LateServer::~LateServer() {
    {
        std::lock_guard lock(state_->mutex);
        // Changed under the mutex, so that a handler between its check of the flag and its sleep
        // cannot miss the wake-up.
        state_->stopping = true;
    }
    state_->stopped.notify_all();
    server_->http->stopAll(true);
}

std::string LateServer::url(const std::string& path) const {
    // The path needs its leading slash, as it follows the port directly.
    return "http://127.0.0.1:" + std::to_string(server_->socket.address().port()) + path;
}

int LateServer::requests() const {
    return state_->requests;
}

int LateServer::answered() const {
    return state_->answered;
}

}
