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
