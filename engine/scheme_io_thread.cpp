/*
 * Runs posted tasks one by one on its own thread, from a queue guarded by a mutex, until the
 * destructor sets the stop flag and joins.
 */
#include "scheme_io_thread.hpp"

namespace engine {

SchemeIoThread::SchemeIoThread() : thread_([this]() { run_(); }) {}

SchemeIoThread::~SchemeIoThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock, or run_ could miss the wake-up between its test and its wait.
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void SchemeIoThread::post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void SchemeIoThread::run_() {
    for(;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this]() { return stopping_ || !tasks_.empty(); });
            if(stopping_) {
                tasks_.clear();
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Called without the lock, so a task can itself post.
        task();
    }
}

}
