#pragma once

#include <gtest/gtest.h>

// Runs the engine's message loop on the test's main thread, which is then the
// UI thread, until a task calls CefQuitMessageLoop. A test that never quits
// fails after a generous time instead of hanging.
class UIThreadTest : public ::testing::Test {
protected:
    void runMessageLoop();
};
