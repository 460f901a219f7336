#pragma once

// The engine's UI thread: the thread that starts the engine, and the thread
// that runs the message loop.

namespace engine {

// Makes the calling thread the UI thread that CefCurrentlyOn(TID_UI) answers for.
void adoptUIThread();

}
