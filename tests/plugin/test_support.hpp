#pragma once

// Plays the plug-in context in tests: owns a task queue, counts the pump
// requests, and makes the calling thread the API thread while it pumps.

#include "context.hpp"
#include "task_queue.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ambertallow::test {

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
    bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // Starts the queue's shutdown.
    void shutdown();

    // Shuts the queue down if not yet begun and pumps until it has completed.
    void finish();

    std::shared_ptr<QueueOwner> owner;
    std::shared_ptr<TaskQueue> queue;

private:
    bool shutdownStarted_ = false;
};

}
