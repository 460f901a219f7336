/*
 * Turns SIGINT and SIGTERM into calls of a callback. Starting blocks both signals, reports those
 * already pending and then runs a thread that waits for more; stopping sets a shared flag and
 * wakes that thread with a SIGTERM of its own. The thread handle is unguarded and shows whether a
 * watcher exists, so start and stop must not overlap.
 */
#include "platform.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <thread>

namespace platform {

namespace {

std::thread watcher;
std::atomic<bool> stopping{false};

sigset_t terminationSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

void watch(sigset_t signals, const std::function<void(int)>& onSignal) {
    while(true) {
        int signal = 0;
        if(sigwait(&signals, &signal) != 0) {
            continue;
        }
        if(stopping) {
            return;
        }
        onSignal(signal);
    }
}

// Reports the signals that arrived while they were blocked, before the watcher runs.
void takePendingSignals(const sigset_t& signals, const std::function<void(int)>& onSignal) {
    const timespec noWait = {0, 0};
    int signal;
    while((signal = sigtimedwait(&signals, nullptr, &noWait)) > 0) {
        onSignal(signal);
    }
}

}

bool startSignalWatcher(std::function<void(int signal)> onSignal) {
    sigset_t signals = terminationSignals();
    if(watcher.joinable() || pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) {
        return false;
    }
    takePendingSignals(signals, onSignal);
    stopping = false;
    try {
        watcher = std::thread(watch, signals, std::move(onSignal));
    } catch(const std::system_error&) {
        return false;
    }
    return true;
}

void stopSignalWatcher() {
    if(!watcher.joinable()) {
        return;
    }
    // Set before the signal is sent, or the thread could report the wake-up as a real SIGTERM.
    stopping = true;
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
}

}
