#pragma once

// Plays the plug-in context in tests: owns a task queue, counts the pump
// requests, and makes the calling thread the API thread while it pumps.

#include "common.hpp"
#include "http.hpp"
#include "task_queue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <thread>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ambertallow::test {

// Names the cases of a parameterised test by their index.
struct CaseIndexName {
    template <typename Info>
    std::string operator()(const Info& info) const {
        return "case" + std::to_string(info.index);
    }
};

class QueueOwner : public TaskQueueEventHandler {
public:
    std::atomic<int> runRequests{0};
    std::atomic<int> shutdownCompletions{0};

    void onTaskQueueNeedsRunTasks() override { ++runRequests; }
    void onTaskQueueShutdownComplete() override { ++shutdownCompletions; }
};

// Collects the plug-in's log messages while it lives.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();

    std::vector<std::string> messages() const;
    bool contains(const std::string& text) const;

private:
    struct Lines {
        mutable std::mutex mutex;
        std::vector<std::string> messages;
    };
    std::shared_ptr<Lines> lines_;
};

// A running queue with its owner; finish() shuts it down so that it may be destroyed.
class QueueFixture {
public:
    QueueFixture();
    ~QueueFixture();

    // Runs func as an API call with the queue active.
    void apiCall(const std::function<void()>& func);

    // One pass of the queue inside an API call.
    void pump();

    // Pumps until pred holds or the time is up; returns pred's last answer.
    [[nodiscard]] bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Starts the queue's shutdown.
    void shutdown();

    // Shuts the queue down if not yet begun and pumps until it has completed.
    void finish();

    std::shared_ptr<QueueOwner> owner;
    std::shared_ptr<TaskQueue> queue;

private:
    bool shutdownStarted_ = false;
};

// An API thread of its own: pumps its queue whenever the queue asks, until
// the queue has shut down. Tests hand it work with call().
class ApiThread {
public:
    ApiThread();
    ~ApiThread();

    // Runs func on the API thread inside a pass of the queue and waits for it.
    void call(const std::function<void()>& func);

    std::shared_ptr<TaskQueue> queue() const { return queue_; }

private:
    struct Signal : public TaskQueueEventHandler {
        std::mutex mutex;
        std::condition_variable cv;
        bool pending = false;
        bool shutdownComplete = false;
        void onTaskQueueNeedsRunTasks() override;
        void onTaskQueueShutdownComplete() override;
    };

    void run_(std::promise<void>& started);

    std::shared_ptr<Signal> signal_;
    std::shared_ptr<TaskQueue> queue_;
    std::thread thread_;
};

// Answers each request with onRequest, on the API thread.
class RecordingServerHandler : public HTTPServerEventHandler {
public:
    std::function<void(std::shared_ptr<HTTPRequest>)> onRequest;
    std::atomic<bool> shutdownComplete{false};

    void onHTTPServerRequest(std::shared_ptr<HTTPRequest> request) override { onRequest(request); }
    void onHTTPServerShutdownComplete() override { shutdownComplete = true; }
};

// Every POST may carry uploads.
inline RequestBody anyPostTakesUploads(const std::string& method, const std::string&) {
    return method == "POST" ? RequestBody::Upload : RequestBody::None;
}

// The real HTTP server on an ephemeral loopback port, owned by an ApiThread.
class ServerFixture {
public:
    explicit ServerFixture(
        std::function<void(std::shared_ptr<HTTPRequest>)> onRequest,
        int maxThreads = 100,
        std::optional<std::string> requiredCredentials = std::nullopt,
        RequestBodyRule bodyRule = anyPostTakesUploads
    );
    ~ServerFixture();

    // Starts the shutdown and waits until the handler has heard of its end.
    void shutdownServer();

    uint16_t port() const { return port_; }

    ApiThread api;
    std::shared_ptr<RecordingServerHandler> handler;

private:
    std::shared_ptr<HTTPServer> server_;
    uint16_t port_ = 0;
};

// Points the system temporary path at a fresh folder under it while it lives,
// and removes the folder with all it holds: made before the server, whose
// upload folder goes there, or before a death test, whose child leaves its
// folders there.
class TempPathScope {
public:
    TempPathScope();
    ~TempPathScope();
    TempPathScope(const TempPathScope&) = delete;
    TempPathScope& operator=(const TempPathScope&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Every file below the folder.
    std::vector<std::filesystem::path> files() const;

private:
    std::optional<std::string> previous_;
    std::filesystem::path path_;
};

// Sends raw bytes to 127.0.0.1:port and returns everything the server writes
// back until it closes the connection.
std::string rawExchange(uint16_t port, const std::string& request);

// Sends head and the first bytes of the body that it announces, and returns
// the answer that comes without the rest: its head and body (by its
// Content-Length), or what came until the server closed or limit passed.
std::string answerBeforeBody(uint16_t port, const std::string& head, const std::string& bodyStart, std::chrono::seconds limit);

// A GET of path with "Connection: close" and any extra header lines.
std::string httpGet(uint16_t port, const std::string& path, const std::string& extraHeaderLines = "");

// The body of a raw HTTP response (after the blank line).
std::string responseBody(const std::string& response);

// Raises this process's limit of open descriptors to at least count, as far
// as the hard limit allows; false when it cannot be raised.
bool allowOpenFiles(uint64_t count);

}
