#include "test_support.hpp"

#include <thread>

namespace ambertallow::test {

LogCapture::LogCapture()
    : lines_(std::make_shared<Lines>())
{
    std::shared_ptr<Lines> lines = lines_;
    setLogCallback([lines](LogLevel, const char*, const char* msg) {
        std::lock_guard<std::mutex> lock(lines->mutex);
        lines->messages.push_back(msg);
    });
}

LogCapture::~LogCapture() {
    setLogCallback(nullptr);
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard<std::mutex> lock(lines_->mutex);
    return lines_->messages;
}

bool LogCapture::contains(const std::string& text) const {
    for(const std::string& msg : messages()) {
        if(msg.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

QueueFixture::QueueFixture()
    : owner(std::make_shared<QueueOwner>())
{
    APILock apiLock;
    queue = std::make_shared<TaskQueue>(owner);
    queue->afterConstruct_(queue);
}

QueueFixture::~QueueFixture() {
    finish();
}

void QueueFixture::apiCall(const std::function<void()>& func) {
    APILock apiLock;
    ActiveTaskQueueLock activeLock(queue);
    func();
}

void QueueFixture::pump() {
    apiCall([&]() {
        threadRunningPumpEvents = true;
        queue->runTasks();
        threadRunningPumpEvents = false;
    });
}

bool QueueFixture::pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + limit;
    while(!pred()) {
        if(std::chrono::steady_clock::now() > end) {
            return false;
        }
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void QueueFixture::shutdown() {
    shutdownStarted_ = true;
    apiCall([&]() { queue->shutdown(); });
}

void QueueFixture::finish() {
    if(!shutdownStarted_) {
        shutdown();
    }
    if(owner->shutdownCompletions == 0) {
        pumpUntil([&]() { return owner->shutdownCompletions > 0; });
    }
}

}
