/*
 * Hands functions to the engine's UI thread and builds a timer that can be stopped and armed again
 * without cancelling engine tasks. Clearing only disarms: the pending delayed task stays and, when
 * it runs, fires the function, does nothing or posts a follow-up for the remaining time.
 */
#include "timeout.hpp"

#include "cef_task.hpp"
#include "common.hpp"

void postTask(std::function<void()> func) {
    CefPostTask(TID_UI, std::move(func));
}

Timeout::Timeout(int64_t delayMs)
    : delayMs_(delayMs > 0 ? delayMs : 1),
      active_(false),
      deadline_(),
      delayedTaskScheduled_(false),
      delayedTaskTime_()
{}

void Timeout::set(std::function<void()> func) {
    REQUIRE_UI_THREAD();
    REQUIRE(!active_);
    active_ = true;
    func_ = std::move(func);
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs_);
    if(!delayedTaskScheduled_) {
        postDelayedTask_(delayMs_);
    }
}

void Timeout::clear(bool runFunc) {
    REQUIRE_UI_THREAD();
    if(!active_) {
        return;
    }
    active_ = false;
    std::function<void()> func = std::move(func_);
    func_ = nullptr;
    if(runFunc) {
        func();
    }
}

bool Timeout::isActive() const {
    return active_;
}

void Timeout::postDelayedTask_(int64_t delayMs) {
    delayedTaskTime_ = deadline_;
    delayedTaskScheduled_ = true;
    std::shared_ptr<Timeout> self = shared_from_this();
    CefPostDelayedTask(TID_UI, [self]() { self->onDelayedTask_(); }, delayMs);
}

void Timeout::onDelayedTask_() {
    REQUIRE(delayedTaskScheduled_);
    delayedTaskScheduled_ = false;
    if(!active_) {
        return;
    }
    // Equal times mean this task was posted for the current deadline. Otherwise the timer was
    // armed again meanwhile: with a 250 ms delay, set at 0, cleared and set again at 100, the task
    // runs at 250 and posts another for 100 ms.
    if(deadline_ == delayedTaskTime_) {
        // Disarmed before the call, so that the function may arm the timer again.
        active_ = false;
        std::function<void()> func = std::move(func_);
        func_ = nullptr;
        func();
        return;
    }
    int64_t remainingNs = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_ - delayedTaskTime_).count();
    postDelayedTask_(remainingNs < 1000000 ? 1 : remainingNs / 1000000);
}
