#pragma once

// The engine's UI thread: the thread that starts the engine, and the thread
// that runs the message loop.

#include <cstddef>

namespace engine {

// Makes the calling thread the UI thread that CefCurrentlyOn(TID_UI) answers for.
void adoptUIThread();

// How many tasks wait in the UI thread's queue, delayed ones included.
size_t postedTasks();

// Ends the program with a message naming the call unless it runs on the UI thread.
void requireUIThread(const char* file, int line, const char* call);

}

// At the start of a call that the host may make on the UI thread only.
#define ENGINE_REQUIRE_UI_THREAD() ::engine::requireUIThread(__FILE__, __LINE__, __func__)
