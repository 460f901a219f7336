/*
 * Exercises task posting and the Timeout timer on a real message loop that runs on the main
 * thread. A typical test posts its work, runs the loop until one of its tasks quits it, and then
 * compares what the tasks recorded. Tasks run only while the loop does, so statements before it
 * can still change what a posted task will find. Timers are held by shared_ptr, and use_count
 * tells whether a pending task still holds one.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cef_task.hpp"
#include "timeout.hpp"
#include "ui_thread_fixture.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class UIThreadTasks : public UIThreadTest {};

TEST_F(UIThreadTasks, TasksFromAnyThreadRunOnTheUIThreadInPostingOrder) {
    std::vector<int> order;
    bool allOnUIThread = true;
    auto record = [&](int n) {
        // The returned closure outlives the call of record, so n is copied, while the two results
        // are shared by reference.
        return [&, n]() {
            allOnUIThread = allOnUIThread && CefCurrentlyOn(TID_UI);
            order.push_back(n);
        };
    };
    postTask(record(1));
    // Starts with the value that fails the test, so the final check also proves that the thread
    // wrote it.
    bool otherThreadIsUIThread = true;
    std::thread other([&]() {
        otherThreadIsUIThread = CefCurrentlyOn(TID_UI);
        postTask(record(2));
        postTask(record(3));
    });
    // Joining before the next post fixes the order: 2 and 3 are queued before 4. It also makes the
    // flag written by the thread readable here without a race.
    other.join();
    postTask(record(4));
    // Posted last, so the loop ends only after the four recording tasks.
    postTask([]() { CefQuitMessageLoop(); });
    runMessageLoop();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_TRUE(allOnUIThread);
    EXPECT_FALSE(otherThreadIsUIThread);
}

TEST_F(UIThreadTasks, PostedTaskNeverRunsInsideThePostingCall) {
    std::vector<std::string> events;
    postTask([&]() {
        // If posting ran the task directly, "inner" would be recorded before "outer done".
        postTask([&]() {
            events.push_back("inner");
            CefQuitMessageLoop();
        });
        events.push_back("outer done");
    });
    runMessageLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"outer done", "inner"}));
}

TEST_F(UIThreadTasks, DelayedTaskWaitsForItsDelayAndLetsLaterTasksPass) {
    std::vector<std::string> events;
    // Taken before posting, so the measured span includes the whole delay and cannot come out
    // short because of a late start.
    Clock::time_point posted = Clock::now();
    Clock::time_point ran;
    CefPostDelayedTask(TID_UI, [&]() {
        ran = Clock::now();
        events.push_back("delayed");
        CefQuitMessageLoop();
    }, 50);
    // Posted after the delayed task but due at once, so it must be recorded first.
    postTask([&]() { events.push_back("immediate"); });
    runMessageLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"immediate", "delayed"}));
    EXPECT_GE(ran - posted, milliseconds(50));
}

struct Target {
    std::vector<int> received;
    void take(int a, int b) { received = {a, b}; }
};

TEST_F(UIThreadTasks, MemberTaskRunsOnlyWhileItsObjectLives) {
    auto alive = std::make_shared<Target>();
    auto gone = std::make_shared<Target>();
    std::weak_ptr<Target> goneWatch = gone;
    postTask(std::weak_ptr<Target>(alive), &Target::take, 3, 4);
    postTask(std::weak_ptr<Target>(gone), &Target::take, 5, 6);
    // Drops the only owner before the loop starts. The second task then finds its weak_ptr expired
    // and must not call take, while the first still delivers 3 and 4.
    gone.reset();
    postTask([]() { CefQuitMessageLoop(); });
    runMessageLoop();
    EXPECT_EQ(alive->received, (std::vector<int>{3, 4}));
    EXPECT_TRUE(goneWatch.expired());
}

TEST_F(UIThreadTasks, TaskRefusedByTheEngineIsDestroyedUnrun) {
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    EXPECT_FALSE(CefPostTask((CefThreadId)(TID_UI + 1), [token]() { ++*token; }));
    // The closure holds a copy of the token. With the local one gone, the watch can only be
    // expired if the refused task was destroyed together with its closure.
    token.reset();
    EXPECT_TRUE(watch.expired());
}

class TimeoutTest : public UIThreadTest {};

TEST_F(TimeoutTest, FiresOnceAfterItsDelay) {
    auto timeout = std::make_shared<Timeout>(30);
    int fired = 0;
    Clock::time_point set = Clock::now();
    Clock::time_point firedAt;
    timeout->set([&]() {
        ++fired;
        firedAt = Clock::now();
        CefQuitMessageLoop();
    });
    EXPECT_TRUE(timeout->isActive());
    runMessageLoop();
    EXPECT_EQ(fired, 1);
    EXPECT_GE(firedAt - set, milliseconds(30));
    EXPECT_FALSE(timeout->isActive());
    // The one remaining reference is the local variable.
    EXPECT_EQ(timeout.use_count(), 1) << "no task of the timer is left pending";
}

TEST_F(TimeoutTest, DelayOfZeroOrLessBehavesAsOneMillisecond) {
    // Only the firing is checked, not the length of the wait. A timer that never fired would leave
    // the loop to the time limit of runMessageLoop.
    for(int64_t delay : {0, -5}) {
        auto timeout = std::make_shared<Timeout>(delay);
        bool fired = false;
        timeout->set([&]() {
            fired = true;
            CefQuitMessageLoop();
        });
        runMessageLoop();
        EXPECT_TRUE(fired) << "delay " << delay;
    }
}

TEST_F(TimeoutTest, ClearedTimerNeverRunsItsFunctionAndItsTaskEndsQuietly) {
    auto timeout = std::make_shared<Timeout>(10);
    bool fired = false;
    timeout->set([&]() { fired = true; });
    timeout->clear(false);
    EXPECT_FALSE(timeout->isActive());
    // Clearing does not withdraw the posted task. It keeps its own reference until its time comes,
    // which makes two with the local one.
    EXPECT_EQ(timeout.use_count(), 2) << "the pending task still holds the timer";
    // Quitting after 40 ms leaves the task, due after 10 ms, time to run, find the timer inactive
    // and let go of it.
    CefPostDelayedTask(TID_UI, []() { CefQuitMessageLoop(); }, 40);
    runMessageLoop();
    EXPECT_FALSE(fired);
    EXPECT_EQ(timeout.use_count(), 1) << "the pending task has run";
}

TEST_F(TimeoutTest, ClearWithRunFuncRunsTheFunctionAtOnce) {
    auto timeout = std::make_shared<Timeout>(1000);
    int fired = 0;
    timeout->set([&]() { ++fired; });
    // The function runs inside this call. No message loop is started in this test, so the delay of
    // 1000 ms plays no part.
    timeout->clear(true);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timeout->isActive());
    timeout->clear(true);
    EXPECT_EQ(fired, 1) << "clearing an inactive timer does nothing";
}

TEST_F(TimeoutTest, SetAgainWhileTaskPendingReusesItAndFiresAtTheNewDeadline) {
    auto timeout = std::make_shared<Timeout>(100);
    std::vector<std::string> events;
    Clock::time_point secondSet;
    Clock::time_point firedAt;
    timeout->set([&]() { events.push_back("first"); });
    // About 40 ms in, the timer is set again with its full delay, so the new deadline lies near
    // 140 ms. The task already posted wakes near 100 ms, finds about 40 ms left and posts itself
    // again for the rest.
    CefPostDelayedTask(TID_UI, [&]() {
        timeout->clear(false);
        secondSet = Clock::now();
        timeout->set([&]() {
            firedAt = Clock::now();
            events.push_back("second");
            CefQuitMessageLoop();
        });
        // One reference is the local variable and the other the single pending task; a second task
        // would make it three.
        EXPECT_EQ(timeout.use_count(), 2) << "no second task was posted";
    }, 40);
    runMessageLoop();
    EXPECT_EQ(events, (std::vector<std::string>{"second"}));
    // The re-posted delay is the remaining time truncated to whole milliseconds.
    EXPECT_GE(firedAt - secondSet, milliseconds(99));
    EXPECT_EQ(timeout.use_count(), 1);
}

TEST_F(TimeoutTest, FiredFunctionMaySetItsOwnTimerAgain) {
    auto timeout = std::make_shared<Timeout>(5);
    int fired = 0;
    std::function<void()> onFire = [&]() {
        ++fired;
        // The timer must already be inactive while its function runs, because set insists on an
        // inactive timer. Firings 1 and 2 arm it again and the third quits the loop.
        EXPECT_FALSE(timeout->isActive());
        if(fired < 3) {
            timeout->set(onFire);
        } else {
            CefQuitMessageLoop();
        }
    };
    timeout->set(onFire);
    runMessageLoop();
    EXPECT_EQ(fired, 3);
}

TEST_F(TimeoutTest, ArmedTimerOutlivesItsOwner) {
    bool fired = false;
    std::weak_ptr<Timeout> watch;
    {
        auto timeout = std::make_shared<Timeout>(10);
        watch = timeout;
        timeout->set([&]() {
            fired = true;
            CefQuitMessageLoop();
        });
    }
    // The only shared_ptr of the test is gone with the block, so the pending task alone keeps the
    // timer alive. Once it has fired, that reference goes too.
    EXPECT_FALSE(watch.expired());
    runMessageLoop();
    EXPECT_TRUE(fired);
    EXPECT_TRUE(watch.expired());
}

TEST(TimeoutDeathTest, SettingAnArmedTimerIsFatal) {
    auto timeout = std::make_shared<Timeout>(1000);
    timeout->set([]() {});
    // The ending \n$ of the pattern requires the message to be the last thing printed before the
    // abort.
    EXPECT_EXIT(timeout->set([]() {}), testing::KilledBySignal(SIGABRT), "Requirement '!active_' failed\n$");
}

TEST(TimeoutDeathTest, UsingATimerOffTheUIThreadIsFatal) {
    auto timeout = std::make_shared<Timeout>(1000);
    const char* offThread = "Requirement 'CefCurrentlyOn\\(TID_UI\\)' failed\n$";
    // The statement runs in a child process, so the timer of the parent stays unset and can be
    // armed normally below. Joining keeps the child waiting until the thread aborts it.
    EXPECT_EXIT(std::thread([&]() { timeout->set([]() {}); }).join(), testing::KilledBySignal(SIGABRT), offThread);
    // Arms the timer on the main thread, so that the next check calls clear on an active one.
    timeout->set([]() {});
    EXPECT_EXIT(std::thread([&]() { timeout->clear(false); }).join(), testing::KilledBySignal(SIGABRT), offThread);
    timeout->clear(false);
}

}
