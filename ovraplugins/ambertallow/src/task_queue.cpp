/*
 * Runs queued work on the API thread in passes that the owner drives through runTasks(). Posting
 * appends under mutex_ and asks the handler for a pass; for delayed work a separate thread sleeps
 * until the earliest deadline and then asks in the same way, so it never runs a task itself.
 * runTasksRequested_ merges requests until the next pass starts. shutdown() only marks the state;
 * a later pass that finds nothing left completes it, joins the thread and tells the handler.
 */
#include "task_queue.hpp"

namespace ambertallow {

TaskQueue::TaskQueue(std::weak_ptr<TaskQueueEventHandler> eventHandler)
    : eventHandler_(std::move(eventHandler)),
      state_(Running),
      runTasksRequested_(false),
      runningTasks_(false)
{
    REQUIRE_API_THREAD;
}

TaskQueue::~TaskQueue() {
    REQUIRE(state_ == ShutdownComplete);
}

// The thread's copy of self keeps the queue alive until its loop ends. It cannot be made in the
// constructor, where no shared pointer to the queue exists yet.
void TaskQueue::afterConstruct_(std::shared_ptr<TaskQueue> self) {
    timerThread_ = std::thread([self]() {
        self->runTimerThread_();
    });
}

void TaskQueue::notifyNeedsRunTasks_() {
    if(std::shared_ptr<TaskQueueEventHandler> handler = eventHandler_.lock()) {
        handler->onTaskQueueNeedsRunTasks();
    }
}

// Needs mutex_ held. Three posts before a pass cause at most one notification: the first sets the
// flag, and runTasks() clears it.
void TaskQueue::appendTask_(std::function<void()> func) {
    tasks_.push_back(std::move(func));
    if(!runTasksRequested_) {
        runTasksRequested_ = true;
        notifyNeedsRunTasks_();
    }
}

void TaskQueue::runTimerThread_() {
    std::unique_lock<std::mutex> lock(mutex_);
    while(state_ != ShutdownComplete) {
        if(!delayedTasks_.empty() && !runTasksRequested_) {
            TimePoint now = std::chrono::steady_clock::now();
            TimePoint deadline = delayedTasks_.begin()->first;
            if(deadline > now) {
                // A notification can end the sleep early, so everything is checked again: a task
                // due in 1 s may have arrived during a sleep toward a deadline 10 s away.
                timerCv_.wait_until(lock, deadline);
                continue;
            }
            runTasksRequested_ = true;
            notifyNeedsRunTasks_();
        }
        timerCv_.wait(lock);
    }
}

void TaskQueue::runTasks() {
    REQUIRE_API_THREAD;
    REQUIRE(!runningTasks_);
    runningTasks_ = true;

    TimePoint now = std::chrono::steady_clock::now();

    std::vector<std::function<void()>> tasks;
    State startState;
    bool delayedTaskDue;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        startState = state_;
        REQUIRE(state_ != ShutdownComplete);
        // Cleared under the same lock as the swap, so a task posted during this pass lands in the
        // emptied tasks_ and requests another pass.
        runTasksRequested_ = false;
        tasks.swap(tasks_);
        delayedTaskDue = !delayedTasks_.empty() && delayedTasks_.begin()->first <= now;
    }

    for(std::function<void()>& task : tasks) {
        task();
        // Frees the captures now, while mutex_ is not held: the destructor of a captured
        // DelayedTaskTag locks it.
        task = []() {};
    }

    if(delayedTaskDue) {
        runDueDelayedTasks_(now);
    }

    bool shutdownCompleted = startState == ShutdownPending && completeShutdownIfIdle_();

    // Must come before the join: the timer thread may be asleep and has to see ShutdownComplete,
    // or else the new earliest deadline.
    timerCv_.notify_one();

    if(shutdownCompleted) {
        timerThread_.join();
        INFO_LOG("Task queue shutdown complete");
        if(std::shared_ptr<TaskQueueEventHandler> handler = eventHandler_.lock()) {
            handler->onTaskQueueShutdownComplete();
        }
    }

    runningTasks_ = false;
}

void TaskQueue::runDueDelayedTasks_(TimePoint now) {
    std::unique_lock<std::mutex> lock(mutex_);
    while(!delayedTasks_.empty() && delayedTasks_.begin()->first <= now) {
        DelayedTasks::iterator earliest = delayedTasks_.begin();
        std::weak_ptr<DelayedTaskTag> weakTag = earliest->second.tag;
        std::function<void()> func = std::move(earliest->second.func);
        delayedTasks_.erase(earliest);
        {
            std::shared_ptr<DelayedTaskTag> tag = weakTag.lock();
            REQUIRE(tag);
            REQUIRE(tag->inQueue_);
            // The erase has made position_ invalid; clearing the flag stops the tag from using it.
            tag->inQueue_ = false;
        }
        // Unlocked while the task runs, since it may post or cancel tasks; for the same reason the
        // loop looks up the earliest entry anew each time.
        lock.unlock();
        func();
        func = nullptr;
        lock.lock();
    }
}

bool TaskQueue::completeShutdownIfIdle_() {
    std::lock_guard<std::mutex> lock(mutex_);
    REQUIRE(state_ == ShutdownPending);
    if(tasks_.empty() && delayedTasks_.empty()) {
        state_ = ShutdownComplete;
        return true;
    }
    return false;
}

void TaskQueue::shutdown() {
    REQUIRE_API_THREAD;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        REQUIRE(state_ == Running);
        state_ = ShutdownPending;
    }
    INFO_LOG("Shutting down task queue");
    // The empty task forces a pass even when the queue is idle. It goes to the calling thread's
    // active queue, which must therefore be this one.
    postTask([]() {});
}

DelayedTaskTag::~DelayedTaskTag() {
    if(!taskQueue_) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(taskQueue_->mutex_);
        if(inQueue_) {
            REQUIRE(taskQueue_->state_ != TaskQueue::ShutdownComplete);
            taskQueue_->delayedTasks_.erase(position_);
        }
    }
    taskQueue_->timerCv_.notify_one();
}

void DelayedTaskTag::expedite() {
    REQUIRE_API_THREAD;
    std::function<void()> func;
    {
        std::lock_guard<std::mutex> lock(taskQueue_->mutex_);
        if(inQueue_) {
            REQUIRE(taskQueue_->state_ != TaskQueue::ShutdownComplete);
            func = std::move(position_->second.func);
            taskQueue_->delayedTasks_.erase(position_);
            inQueue_ = false;
        }
    }
    taskQueue_->timerCv_.notify_one();
    if(func) {
        func();
    }
}

void postTask(std::function<void()> func) {
    REQUIRE(activeTaskQueue);
    std::lock_guard<std::mutex> lock(activeTaskQueue->mutex_);
    REQUIRE(activeTaskQueue->state_ != TaskQueue::ShutdownComplete);
    activeTaskQueue->appendTask_(std::move(func));
}

bool tryPostTask(std::function<void()> func) {
    REQUIRE(activeTaskQueue);
    std::lock_guard<std::mutex> lock(activeTaskQueue->mutex_);
    if(activeTaskQueue->state_ == TaskQueue::ShutdownComplete) {
        return false;
    }
    activeTaskQueue->appendTask_(std::move(func));
    return true;
}

// The tag owns the queue, while the entry refers only weakly to the tag, so a caller that discards
// the result cancels the task at once.
std::shared_ptr<DelayedTaskTag> postDelayedTask(std::chrono::nanoseconds delay, std::function<void()> func) {
    REQUIRE(activeTaskQueue);
    TaskQueue::TimePoint deadline = std::chrono::steady_clock::now() + delay;
    std::shared_ptr<DelayedTaskTag> tag = std::make_shared<DelayedTaskTag>();
    {
        std::lock_guard<std::mutex> lock(activeTaskQueue->mutex_);
        REQUIRE(activeTaskQueue->state_ != TaskQueue::ShutdownComplete);
        // A multimap inserts after the entries with an equal key.
        tag->position_ = activeTaskQueue->delayedTasks_.emplace(deadline, TaskQueue::DelayedEntry{tag, std::move(func)});
        tag->taskQueue_ = activeTaskQueue->shared_from_this();
        tag->inQueue_ = true;
    }
    activeTaskQueue->timerCv_.notify_one();
    return tag;
}

std::shared_ptr<TaskQueue> getActiveTaskQueue() {
    REQUIRE(activeTaskQueue);
    return activeTaskQueue->shared_from_this();
}

ActiveTaskQueueLock::ActiveTaskQueueLock(std::shared_ptr<TaskQueue> taskQueue) {
    REQUIRE(!activeTaskQueue);
    REQUIRE(taskQueue);
    taskQueue_ = std::move(taskQueue);
    activeTaskQueue = taskQueue_.get();
}

ActiveTaskQueueLock::~ActiveTaskQueueLock() {
    REQUIRE(activeTaskQueue);
    // Cleared before the reference goes, as the raw pointer does not keep the queue alive.
    activeTaskQueue = nullptr;
    taskQueue_.reset();
}

}
