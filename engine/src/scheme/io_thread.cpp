/*
 * Runs posted closures on one worker thread: post queues them under the mutex and wakes run_,
 * which takes the front one and calls it with the lock released.
 */
#include "scheme/io_thread.hpp"

namespace engine {

// thread_ is declared last, so the mutex, queue and flag exist before run_ uses them.
IoThread::IoThread() : thread_([this]() { run_(); }) {}

IoThread::~IoThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void IoThread::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void IoThread::run_() {
    std::unique_lock<std::mutex> lock(mutex_);
    while(true) {
        wake_.wait(lock, [this]() { return stopping_ || !tasks_.empty(); });
        if(stopping_) {
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        // Destroys what the task captured while still unlocked, as a destructor that posts would
        // otherwise deadlock.
        task = nullptr;
        lock.lock();
    }
}

}
