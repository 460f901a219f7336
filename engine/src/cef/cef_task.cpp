/*
 * Runs the UI thread's message loop and lets any thread post tasks to it. Posted tasks go into one
 * queue ordered by due time; CefRunMessageLoop takes the first that is due and runs it with the
 * queue unlocked. One mutex guards the queue, the flags and the identity of the UI thread. That
 * thread is set by adoptUIThread or by running the loop, and requireUIThread aborts the program
 * for calls made elsewhere.
 */
#include "cef_task.hpp"

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "cef_logging.hpp"
#include "cef/ui_thread.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class ClosureTask : public CefTask {
public:
    explicit ClosureTask(std::function<void()> closure) : closure_(std::move(closure)) {}

    void Execute() override {
        // Moved out so that what the closure captured is released when this call ends, even if
        // someone still holds the task.
        std::function<void()> closure = std::move(closure_);
        closure();
    }

private:
    std::function<void()> closure_;

    IMPLEMENT_REFCOUNTING(ClosureTask);
};

// The UI thread's queue. Never destroyed, so that tasks left at exit are not
// run or released while the process ends.
struct MessageLoop {
    std::mutex mutex;
    std::condition_variable wake;
    // By due time, then by posting order; a task without delay is due when posted.
    std::map<std::pair<Clock::time_point, uint64_t>, CefRefPtr<CefTask>> tasks;
    // Breaks ties between equal due times and keeps every key unique, so emplace never drops a
    // task.
    uint64_t nextSequence = 0;
    bool running = false;
    bool quitRequested = false;
    std::thread::id uiThread;
};

MessageLoop& messageLoop() {
    static MessageLoop* loop = new MessageLoop();
    return *loop;
}

bool post(CefThreadId threadId, CefRefPtr<CefTask> task, int64_t delayMs) {
    if(threadId != TID_UI || !task) {
        return false;
    }
    MessageLoop& loop = messageLoop();
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        // A negative delay counts as none.
        Clock::time_point due = Clock::now() + std::chrono::milliseconds(std::max<int64_t>(delayMs, 0));
        loop.tasks.emplace(std::make_pair(due, loop.nextSequence++), std::move(task));
    }
    // Wakes the loop even for a delayed task, since it may be due before the one the loop is
    // waiting for.
    loop.wake.notify_one();
    return true;
}

}

bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task) {
    return post(threadId, std::move(task), 0);
}

bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, int64_t delayMs) {
    return post(threadId, std::move(task), delayMs);
}

bool CefPostTask(CefThreadId threadId, std::function<void()> closure) {
    return post(threadId, new ClosureTask(std::move(closure)), 0);
}

bool CefPostDelayedTask(CefThreadId threadId, std::function<void()> closure, int64_t delayMs) {
    return post(threadId, new ClosureTask(std::move(closure)), delayMs);
}

void engine::adoptUIThread() {
    MessageLoop& loop = messageLoop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    loop.uiThread = std::this_thread::get_id();
}

// A task that is being run is not counted, as the loop takes it out of the queue first.
size_t engine::postedTasks() {
    MessageLoop& loop = messageLoop();
    std::lock_guard<std::mutex> lock(loop.mutex);
    return loop.tasks.size();
}

void engine::requireUIThread(const char* file, int line, const char* call) {
    if(!CefCurrentlyOn(TID_UI)) {
        std::string message = std::string(call) + " called off the UI thread; the engine is used on the UI thread only";
        cef_log(file, line, CEF_LOG_SEVERITY_FATAL, message.c_str());
    }
}

bool CefCurrentlyOn(CefThreadId threadId) {
    MessageLoop& loop = messageLoop();
    // The mutex is not recursive, so this must not be called, directly or through requireUIThread,
    // with the queue locked.
    std::lock_guard<std::mutex> lock(loop.mutex);
    return threadId == TID_UI && loop.uiThread == std::this_thread::get_id();
}

void CefRunMessageLoop() {
    MessageLoop& loop = messageLoop();
    std::unique_lock<std::mutex> lock(loop.mutex);
    if(loop.running) {
        cef_log(__FILE__, __LINE__, CEF_LOG_SEVERITY_FATAL, "CefRunMessageLoop called while the message loop runs");
    }
    loop.running = true;
    loop.quitRequested = false;
    // The thread that runs the loop becomes the UI thread, whichever thread was adopted before.
    loop.uiThread = std::this_thread::get_id();
    while(!loop.quitRequested) {
        if(loop.tasks.empty()) {
            loop.wake.wait(lock);
        } else if(Clock::time_point due = loop.tasks.begin()->first.first; due > Clock::now()) {
            // The loop looks at the queue afresh after each wait, so an early wake-up, a quit or
            // an earlier task is handled correctly.
            loop.wake.wait_until(lock, due);
        } else {
            CefRefPtr<CefTask> task = std::move(loop.tasks.begin()->second);
            loop.tasks.erase(loop.tasks.begin());
            // Tasks may post, quit or ask for the current thread, all of which take the mutex.
            lock.unlock();
            task->Execute();
            // Dropped before locking again, because releasing the last reference can run
            // destructors that post tasks themselves.
            task = nullptr;
            lock.lock();
        }
    }
    loop.running = false;
}

void CefQuitMessageLoop() {
    MessageLoop& loop = messageLoop();
    {
        std::lock_guard<std::mutex> lock(loop.mutex);
        // A quit without a running loop is ignored and does not stop a later one. A running loop
        // finishes its current task and leaves the others queued.
        if(loop.running) {
            loop.quitRequested = true;
        }
    }
    loop.wake.notify_one();
}
