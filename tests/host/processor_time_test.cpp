// A process's processor time, which tells a Chromium that works while it is
// silent from one that is stopped.

#include "platform.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../process_table.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the script through /bin/sh with the environment entries of the test itself. The tests check
// the returned pointer before they use it.
std::unique_ptr<platform::ChildProcess> startChild(const std::string& script) {
    platform::ChildLaunch launch;
    launch.arguments = {"/bin/sh", "-c", script};
    launch.environment = platform::environmentEntries();
    return platform::ChildProcess::start(launch);
}

// Waits for the condition, generously.
bool waitFor(const std::function<bool()>& done) {
    // The deadline is looked at only after the condition has failed, so a condition that holds at
    // once returns without a sleep. The steady clock keeps a changed system time from shortening
    // or stretching the wait.
    auto until = std::chrono::steady_clock::now() + 120s;
    while(!done()) {
        if(std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ProcessorTime, GrowsWhileAProcessWorksAndStandsStillWhileItIsStopped) {
    std::unique_ptr<platform::ChildProcess> child = startChild("while :; do :; done");
    ASSERT_TRUE(child);
    // A shared_ptr runs its deleter even for a null pointer, so the endless loop is killed also
    // when an ASSERT leaves the test early.
    std::shared_ptr<void> end(nullptr, [&](void*) {
        child->killGroup();
        child->waitForEnd(60s);
    });
    std::optional<std::chrono::nanoseconds> first = platform::processorTime(child->id());
    ASSERT_TRUE(first);
    EXPECT_TRUE(waitFor([&]() { return platform::processorTime(child->id()).value_or(0ns) >= *first + 100ms; }));

    kill(child->id(), SIGSTOP);
    std::string stat = "/proc/" + std::to_string(child->id()) + "/stat";
    // kill() can return before the process has stopped, so the reference time is taken only once
    // its state reads 'T'.
    ASSERT_TRUE(waitFor([&]() { return processtable::stateOf(processtable::readProcFile(stat)) == 'T'; }));
    std::optional<std::chrono::nanoseconds> stopped = platform::processorTime(child->id());
    ASSERT_TRUE(stopped);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(platform::processorTime(child->id()), stopped);
}

TEST(ProcessorTime, NoneForAProcessThatHasEnded) {
    std::unique_ptr<platform::ChildProcess> child = startChild("exit 0");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitForEnd(60s));
    EXPECT_EQ(platform::processorTime(child->id()), std::nullopt);
}

}
