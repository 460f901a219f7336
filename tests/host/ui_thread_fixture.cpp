/*
 * Runs the message loop for tests under a 60-second limit and can poll a condition meanwhile. Each
 * run has a shared flag that is cleared when the loop returns, so a delayed task left over from it
 * does nothing in a later run.
 */
#include "ui_thread_fixture.hpp"

#include <memory>

#include "cef_task.hpp"

void UIThreadTest::runMessageLoop() {
    auto waiting = std::make_shared<bool>(true);
    CefPostDelayedTask(TID_UI, [waiting]() {
        if(*waiting) {
            ADD_FAILURE() << "The message loop was never quit";
            CefQuitMessageLoop();
        }
    }, 60000);
    CefRunMessageLoop();
    *waiting = false;
}

namespace {

// Looks at done() while the run that asked for it lasts.
void quitWhen(std::shared_ptr<bool> running, std::function<bool()> done) {
    if(!*running) {
        return;
    }
    if(done()) {
        CefQuitMessageLoop();
    } else {
        // Posting again instead of looping here lets other tasks run between two looks.
        CefPostDelayedTask(TID_UI, [running, done = std::move(done)]() { quitWhen(running, done); }, 5);
    }
}

}

void UIThreadTest::runMessageLoopUntil(std::function<bool()> done) {
    auto running = std::make_shared<bool>(true);
    CefPostTask(TID_UI, [running, done = std::move(done)]() { quitWhen(running, done); });
    runMessageLoop();
    *running = false;
}
