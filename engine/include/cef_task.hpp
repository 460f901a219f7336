#pragma once

// Tasks and the message loop. The UI thread is the thread that called
// CefInitialize, or that last ran CefRunMessageLoop; tasks posted to it from any thread run there one at a
// time in posting order, delayed tasks once their delay has passed.

#include <cstdint>
#include <functional>

#include "cef_base.hpp"

enum CefThreadId {
    TID_UI,
};

class CefTask : public virtual CefBaseRefCounted {
public:
    virtual void Execute() = 0;
};

// Queue a task for the thread. False (and the task is dropped) when the thread
// does not take tasks. Callable from any thread; never runs the task inside the call.
bool CefPostTask(CefThreadId threadId, CefRefPtr<CefTask> task);
bool CefPostDelayedTask(CefThreadId threadId, CefRefPtr<CefTask> task, int64_t delayMs);

// The same for a closure, which runs at most once and is destroyed on the
// target thread (or at once when refused).
bool CefPostTask(CefThreadId threadId, std::function<void()> closure);
bool CefPostDelayedTask(CefThreadId threadId, std::function<void()> closure, int64_t delayMs);

// Whether the calling thread is the given thread. The UI thread stays the UI
// thread after its loop has returned.
bool CefCurrentlyOn(CefThreadId threadId);

// Runs the UI thread's tasks on the calling thread until CefQuitMessageLoop is
// called. Tasks still queued then stay queued for the next run.
void CefRunMessageLoop();

// Makes CefRunMessageLoop return once the task that is running has finished;
// does nothing while the loop is not running.
void CefQuitMessageLoop();
