#pragma once

// The task queue of the API thread: immediate and delayed tasks, run in
// passes that the owner starts. Tasks are posted from the API thread (and
// late results from workers); its timer runs on a thread of its own.

#include "common.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ambertallow {

// Implemented by the queue's owner. No virtual destructor: implementations
// are destroyed through their own type.
class TaskQueueEventHandler {
public:
    // The queue has work: runTasks should be called soon on the API thread.
    // Called from any thread with the queue's mutex held; must return quickly.
    virtual void onTaskQueueNeedsRunTasks() = 0;

    // The shutdown has finished. Called once, on the API thread, from runTasks.
    virtual void onTaskQueueShutdownComplete() = 0;
};

class DelayedTaskTag;

// Tasks for the API thread: immediate ones in posting order, delayed ones at
// their deadline. A timer thread of its own asks the owner for a pass when a
// delayed task falls due.
class TaskQueue : public std::enable_shared_from_this<TaskQueue> {
public:
    enum State { Running = 0, ShutdownPending = 1, ShutdownComplete = 2 };

    explicit TaskQueue(std::weak_ptr<TaskQueueEventHandler> eventHandler);
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void afterConstruct_(std::shared_ptr<TaskQueue> self);

    // One pass: the immediate tasks posted before it, then the delayed tasks
    // due at its start. API thread only.
    void runTasks();

    // The queue keeps running what it has and completes its shutdown in the
    // first pass that finds nothing left. API thread only.
    void shutdown();

private:
    using TimePoint = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;
    struct DelayedEntry {
        std::weak_ptr<DelayedTaskTag> tag;
        std::function<void()> func;
    };
    using DelayedTasks = std::multimap<TimePoint, DelayedEntry>;

    void runTimerThread_();
    void notifyNeedsRunTasks_();
    void appendTask_(std::function<void()> func);
    void runDueDelayedTasks_(TimePoint now);
    bool completeShutdownIfIdle_();

    std::weak_ptr<TaskQueueEventHandler> eventHandler_;
    std::mutex mutex_;
    State state_;
    bool runTasksRequested_;
    std::vector<std::function<void()>> tasks_;
    DelayedTasks delayedTasks_;
    std::thread timerThread_;
    std::condition_variable timerCv_;
    bool runningTasks_;

    friend class DelayedTaskTag;
    friend void postTask(std::function<void()> func);
    friend bool tryPostTask(std::function<void()> func);
    friend std::shared_ptr<DelayedTaskTag> postDelayedTask(std::chrono::nanoseconds delay, std::function<void()> func);
};

// The handle of one delayed task. Dropping the last reference cancels the task.
class DelayedTaskTag {
public:
    DelayedTaskTag() = default;
    ~DelayedTaskTag();
    DelayedTaskTag(const DelayedTaskTag&) = delete;
    DelayedTaskTag& operator=(const DelayedTaskTag&) = delete;

    // Runs the task now, in the caller, if it is still queued. API thread only.
    void expedite();

private:
    std::shared_ptr<TaskQueue> taskQueue_;
    bool inQueue_ = false;
    TaskQueue::DelayedTasks::iterator position_;

    friend class TaskQueue;
    friend std::shared_ptr<DelayedTaskTag> postDelayedTask(std::chrono::nanoseconds delay, std::function<void()> func);
};

// Post to the calling thread's active queue.
void postTask(std::function<void()> func);

// As postTask, but for work that may finish after the queue has shut down
// (a worker thread's late result): returns false and drops the task then.
bool tryPostTask(std::function<void()> func);
std::shared_ptr<DelayedTaskTag> postDelayedTask(std::chrono::nanoseconds delay, std::function<void()> func);

// The calling thread's active queue; there must be one.
std::shared_ptr<TaskQueue> getActiveTaskQueue();

// Makes a queue the calling thread's active queue for the scope. Not nestable.
class ActiveTaskQueueLock {
public:
    explicit ActiveTaskQueueLock(std::shared_ptr<TaskQueue> taskQueue);
    ~ActiveTaskQueueLock();
    ActiveTaskQueueLock(const ActiveTaskQueueLock&) = delete;
    ActiveTaskQueueLock& operator=(const ActiveTaskQueueLock&) = delete;

private:
    std::shared_ptr<TaskQueue> taskQueue_;
};

}
