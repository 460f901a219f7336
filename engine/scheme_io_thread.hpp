#pragma once

// The thread on which the own scheme's factories and resource handlers run:
// tasks run one at a time in posting order. Tasks still queued when it ends
// are dropped.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace engine {

class SchemeIoThread {
public:
    SchemeIoThread();
    // Waits for the running task, drops the queued ones.
    ~SchemeIoThread();

    SchemeIoThread(const SchemeIoThread&) = delete;
    SchemeIoThread& operator=(const SchemeIoThread&) = delete;

    // Callable from any thread.
    void post(std::function<void()> task);

private:
    void run_();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}
