#pragma once

// What the benchmarks that drive the engine layer share: an application that
// keeps Chromium on loopback, and a message loop that runs until a condition
// holds.

#include "cef_app.hpp"
#include "cef_task.hpp"

#include <chrono>
#include <functional>

namespace bench {

class BenchApp : public CefApp, public CefBrowserProcessHandler {
public:
    void OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine) override {
        commandLine->AppendSwitchWithValue("proxy-server", "http://127.0.0.1:9");
        commandLine->AppendSwitchWithValue("host-resolver-rules", "MAP * ~NOTFOUND , EXCLUDE localhost , EXCLUDE 127.0.0.1");
    }
    CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
    void OnContextInitialized() override { ready = true; }

    bool ready = false;

    IMPLEMENT_REFCOUNTING(BenchApp);
};

// Runs the message loop until done() or the time is up.
inline void runUntil(const std::function<bool()>& done, double seconds) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::function<void()> check;
    check = [&]() {
        if(done() || Clock::now() > deadline) {
            CefQuitMessageLoop();
        } else {
            CefPostDelayedTask(TID_UI, check, 1);
        }
    };
    CefPostTask(TID_UI, check);
    CefRunMessageLoop();
}

}
