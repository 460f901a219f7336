#include <gtest/gtest.h>

#include "cef_task.hpp"

// The host's objects live on the UI thread, and in the program that is the
// main thread; the tests run there too. Running the message loop once makes
// the main thread the UI thread before any test starts.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    CefPostTask(TID_UI, []() { CefQuitMessageLoop(); });
    CefRunMessageLoop();
    return RUN_ALL_TESTS();
}
