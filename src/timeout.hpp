#pragma once

// Work for the UI thread: tasks posted from any thread, and one-shot timers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

// Runs the function later on the UI thread, at most once and never inside this
// call; when the engine refuses the task, the function is destroyed unrun.
void postTask(std::function<void()> func);

// Runs the member function with copies of the arguments on the object later on
// the UI thread, if the object still exists then.
template <typename T, typename Func, typename... Args>
void postTask(std::weak_ptr<T> weakObj, Func func, Args... args) {
    postTask([weakObj = std::move(weakObj), func, args...]() {
        if(std::shared_ptr<T> obj = weakObj.lock()) {
            ((*obj).*func)(args...);
        }
    });
}

// A one-shot timer on the UI thread. At most one delayed task of the timer is
// pending; it holds the timer, so an armed timer fires even when its owner has
// let it go. Used on the UI thread only.
class Timeout : public std::enable_shared_from_this<Timeout> {
public:
    // A delay below 1 ms becomes 1 ms. Made through a shared pointer.
    explicit Timeout(int64_t delayMs);
    Timeout(const Timeout&) = delete;
    Timeout& operator=(const Timeout&) = delete;

    // Arms the timer; it must not be armed.
    void set(std::function<void()> func);

    // Disarms an armed timer, running its function at once when runFunc is set.
    void clear(bool runFunc = false);

    bool isActive() const;

private:
    void postDelayedTask_(int64_t delayMs);
    void onDelayedTask_();

    int64_t delayMs_;
    bool active_;
    std::function<void()> func_;
    std::chrono::steady_clock::time_point deadline_;
    bool delayedTaskScheduled_;
    std::chrono::steady_clock::time_point delayedTaskTime_;
};
