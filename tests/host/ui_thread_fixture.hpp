#pragma once

#include <gtest/gtest.h>

#include <functional>

// Runs the engine's message loop on the test's main thread, which is then the
// UI thread, until a task calls CefQuitMessageLoop. A test that never quits
// fails after a generous time instead of hanging.
class UIThreadTest : public ::testing::Test {
protected:
    void runMessageLoop();
    // Runs the loop until done() holds, looking every few milliseconds.
    void runMessageLoopUntil(std::function<bool()> done);
};
