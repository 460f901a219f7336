/*
 * Runs a small HTTP server on a loopback port and answers from pages held in memory. The
 * constructor starts a Poco server whose factory makes a PageHandler for each request, and the
 * handlers and the test's own calls meet in one Impl, whose mutex guards the pages, the unanswered
 * paths and the request record. The site, the factory and the handlers share ownership of Impl, so
 * a handler that outlives the site still has its state. Destruction has an order: wake the held
 * requests, stop the server, then free it.
 */
#include "test_site.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

namespace e2e {

// Shared with the connections, which may still run once the site is gone.
struct TestSite::Impl : public Poco::Net::HTTPRequestHandlerFactory, std::enable_shared_from_this<TestSite::Impl> {
    // Port 0 lets the system pick a free port, which url() reads back from the socket.
    Impl() : socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override;

    mutable std::mutex mutex;
    std::map<std::string, std::string> pages;
    std::set<std::string> unanswered;
    std::vector<std::string> requests;
    // Ends the wait of the unanswered requests.
    bool stopping = false;
    std::condition_variable stopped;
    Poco::Net::ServerSocket socket;
    // Holds the factory, which holds this Impl: the cycle lasts until ~TestSite resets the
    // pointer.
    std::unique_ptr<Poco::Net::HTTPServer> server;
};

namespace {

// Chromium keeps up to six connections to a site open in each of its
// processes, between requests and ahead of them; each one holds a thread.
constexpr int MaxConnections = 512;

class PageHandler : public Poco::Net::HTTPRequestHandler {
public:
    explicit PageHandler(std::shared_ptr<TestSite::Impl> site) : site_(std::move(site)) {}

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        std::string uri = request.getURI();
        // Without a '?' find gives npos and the whole URI is kept: "/page" and "/page?x=1" both
        // look up "/page".
        std::string path = uri.substr(0, uri.find('?'));
        std::string body;
        bool found;
        {
            std::unique_lock lock(site_->mutex);
            // Recorded before the unanswered check, so a test can see a request that is still
            // being held.
            site_->requests.push_back(request.getMethod() + " " + uri);
            if(site_->unanswered.count(path) > 0) {
                // The wait releases the mutex, so other requests and the test's calls go on
                // meanwhile.
                site_->stopped.wait(lock, [this]() { return site_->stopping; });
                return;
            }
            auto it = site_->pages.find(path);
            found = it != site_->pages.end();
            // Copied under the lock, so that sending needs no lock and a setPage meanwhile cannot
            // change the body.
            body = found ? it->second : "Not found";
        }
        response.setStatus(found ? Poco::Net::HTTPResponse::HTTP_OK : Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentType(found ? "text/html; charset=utf-8" : "text/plain");
        // Keeps the browser from answering out of its cache: a repeated visit reaches the site and
        // is recorded.
        response.set("Cache-Control", "no-store");
        response.sendBuffer(body.data(), body.size());
    }

private:
    std::shared_ptr<TestSite::Impl> site_;
};

}

Poco::Net::HTTPRequestHandler* TestSite::Impl::createRequestHandler(const Poco::Net::HTTPServerRequest&) {
    return new PageHandler(shared_from_this());
}

TestSite::TestSite() : threads_(std::make_unique<Poco::ThreadPool>(2, MaxConnections)), impl_(std::make_shared<Impl>()) {
    // The server deletes the factory it is given: hand it a shared one that does nothing of its own.
    struct Forwarder : public Poco::Net::HTTPRequestHandlerFactory {
        explicit Forwarder(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
            return impl->createRequestHandler(request);
        }
        std::shared_ptr<Impl> impl;
    };
    impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Forwarder(impl_), *threads_, impl_->socket, new Poco::Net::HTTPServerParams);
    impl_->server->start();
}

TestSite::~TestSite() {
    {
        // Set under the mutex: otherwise a handler that has just tested stopping, but does not
        // sleep yet, would miss the notification.
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->stopped.notify_all();
    impl_->server->stopAll(true);
    impl_->server.reset();
}

void TestSite::setPage(const std::string& path, const std::string& html) {
    std::lock_guard lock(impl_->mutex);
    impl_->pages[path] = html;
}

void TestSite::setUnanswered(const std::string& path) {
    std::lock_guard lock(impl_->mutex);
    impl_->unanswered.insert(path);
}

std::string TestSite::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->socket.address().port()) + path;
}

std::vector<std::string> TestSite::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

bool TestSite::received(const std::string& request) const {
    // Searches a copy, without the lock; the whole entry must match, query included.
    std::vector<std::string> all = requests();
    return std::find(all.begin(), all.end(), request) != all.end();
}

}
