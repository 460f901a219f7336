#pragma once

// The plug-in's HTTP server and the request objects it hands to the API
// thread: listen addresses, answers, forms and basic authentication. Requests
// are received by the server's listener, their forms read on pool threads,
// and used on the API thread only.

#include "common.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Poco::Net {
class SocketAddress;
}

namespace ambertallow {

class FileUpload;

// A parsed TCP listen address. Copies share one immutable record.
class SocketAddress {
public:
    // POCO's host-and-port form, such as "127.0.0.1:8080"; none when it does not parse.
    static std::optional<SocketAddress> parse(const std::string& text);

    const Poco::Net::SocketAddress& pocoAddress() const;
    const std::string& text() const;

private:
    struct Impl;
    explicit SocketAddress(std::shared_ptr<const Impl> impl);
    std::shared_ptr<const Impl> impl_;
};

std::ostream& operator<<(std::ostream& out, const SocketAddress& address);

// Held by every request handler and request object; the server's shutdown
// waits until no copy but its own is left.
class AliveToken {
public:
    AliveToken();
    std::weak_ptr<void> watch() const;
    void release();

private:
    std::shared_ptr<void> inner_;
};

using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;
using HTTPBodyWriter = std::function<void(std::ostream&)>;

// A body read from a file only while the client takes it, so that a large
// file is never held in memory; holder keeps the file until then.
struct HTTPFileBody {
    std::filesystem::path path;
    uint64_t length;
    std::shared_ptr<const void> holder;
};

inline constexpr const char* PlainTextContentType = "text/plain; charset=UTF-8";

// What a request may carry as its body, decided from its method and target
// before the body is read: a form held in memory (at most 1 MiB; a longer body
// is refused with 413), a form with uploads, stored on disk as it arrives, or
// nothing (a body of at most 1 MiB is read and ignored, a longer one refused
// with 400). Only an upload's file parts are stored; any other body's are
// dropped.
enum class RequestBody { None, Form, Upload };

// The answer to a request from its head alone, before its body is read, with
// the no-cache headers; the connection ends after it.
struct HeadAnswer {
    int status;
    std::string body;
    std::string contentType = PlainTextContentType;
};

using RequestAdmission = std::variant<RequestBody, HeadAnswer>;
// Called on the thread that reads the request's head (the listener's or a
// pool thread; several at once), before the body is read.
using RequestBodyRule = std::function<RequestAdmission(const std::string& method, const std::string& target)>;

// One client request, handed to the API thread. Answered exactly once; a
// request released unanswered answers itself with status 500.
class HTTPRequest {
public:
    struct Impl;
    explicit HTTPRequest(std::unique_ptr<Impl> impl);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    std::string method();
    // The request target as received, query included.
    std::string path();
    std::string userAgent();

    // The decoded "user:password" text of a Basic Authorization header.
    std::optional<std::string> getBasicAuthCredentials();

    std::string getFormParam(const std::string& name);
    std::shared_ptr<FileUpload> getFormFile(const std::string& name);

    // The body writer runs later on the request's pool thread, so it owns
    // everything it writes; its output is held in memory until the client has
    // taken it. When it throws, the answer is cut short and the connection is
    // closed, so the client sees the failure.
    void sendResponse(
        int status,
        std::string contentType,
        uint64_t contentLength,
        HTTPBodyWriter bodyWriter,
        bool noCache,
        HTTPHeaders extraHeaders
    );
    void sendTextResponse(int status, std::string text, bool noCache, HTTPHeaders extraHeaders);
    // Answers with a file's first body.length bytes; a file that cannot be
    // opened or is shorter cuts the answer short and closes the connection.
    void sendFileResponse(int status, std::string contentType, HTTPFileBody body, bool noCache, HTTPHeaders extraHeaders);

private:
    std::unique_ptr<Impl> impl_;
};

// Implemented by the server's owner. No virtual destructor.
class HTTPServerEventHandler {
public:
    // One client request, on the API thread.
    virtual void onHTTPServerRequest(std::shared_ptr<HTTPRequest> request) = 0;

    // The shutdown has finished: no request handler or request is left.
    virtual void onHTTPServerShutdownComplete() = 0;
};

// The plug-in's HTTP front end on POCO. Every request is received by the
// listener, its form read on a pool thread, and delivered to the owner on the
// API thread through the task queue that is active when the server is made.
class HTTPServer {
public:
    // bodyRule says which requests may carry which body, or answers a
    // request before its body is read. When requiredCredentials is set,
    // requests without exactly these Basic credentials are refused with 401
    // before the rule is asked.
    HTTPServer(
        std::weak_ptr<HTTPServerEventHandler> eventHandler,
        SocketAddress listenAddr,
        int maxThreads,
        RequestBodyRule bodyRule,
        std::optional<std::string> requiredCredentials = std::nullopt
    );
    ~HTTPServer();
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;

    // Begins the shutdown; its end is reported by onHTTPServerShutdownComplete.
    void shutdown();

    // The port the server listens on (useful when it was asked for port 0).
    uint16_t port() const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

// The 401 answer to a request without valid credentials.
void sendUnauthorizedResponse(HTTPRequest& request);

}
