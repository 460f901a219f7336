// A page whose script keeps its renderer busy for seconds, again and again,
// beside another user's window in the same Chromium process: Chromium keeps
// its GPU process and runs on, and the other window stays open and drawing.
// Before, every frame given up after 5 s was followed by one that overlapped
// it, each cost Chromium its GPU process, and the sixth ended Chromium with
// every window in it.

#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Its renderer is busy 7 s, then free 100 ms, with a new colour each time.
const char* const CyclingPage = R"HTML(<!DOCTYPE html>
<html><head><title>Cycling</title></head><body style="margin:0;background:#08f">spin<script>
var n=0; function cycle(){ n++; document.body.style.background=(n%2)?'#f80':'#08f';
var end=Date.now()+7000; while(Date.now()<end){} setTimeout(cycle,100); }
setTimeout(cycle,1000);</script></body></html>)HTML";

// Each press changes the colour, as a pressed button does, and runs a
// handler of 6 s: the page needs its renderer for its next frame.
const char* const SlowClickPage = R"HTML(<!DOCTYPE html>
<html><head><title>Slow</title></head><body style="margin:0;height:100vh;background:#08f"><script>
let presses = 0;
addEventListener('mousedown', () => {
  document.body.style.background = ++presses % 2 ? '#f80' : '#08f';
  const end = Date.now() + 6000;
  while (Date.now() < end) {}
});
</script></body></html>)HTML";

const Colour Blue = {0, 136, 255};

class BlockedRenderer : public SystemTest {
protected:
    BlockedRenderer() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/cycling", CyclingPage);
        site_.setPage("/slow-click", SlowClickPage);
    }

    // Two windows in one Chromium process, the busy one showing the page.
    void openWindows(const std::string& busyPath) {
        ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                          {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
        watched_ = std::make_unique<WindowImages>(port_);
        busy_ = std::make_unique<WindowImages>(port_);
        ASSERT_TRUE(waitFor([&]() { return changesWithin(*watched_, std::chrono::seconds(1), ImageWidth, ImageHeight) > 0; }))
            << host_->output();
        busy_->navigate(site_.url(busyPath));
        ASSERT_TRUE(waitFor([&]() { return shows(decoded(busy_->file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, Blue); }))
            << "the busy page never showed; the host said:\n" << host_->output();
    }

    // Watches the other window while the busy one does what it does, then
    // checks that Chromium and the other window have lived through it.
    void expectBothLiveThrough(const std::function<void()>& busyWindowsPart) {
        std::atomic<bool> watching = true;
        std::atomic<int64_t> longestGapMs = 0;
        std::thread watcher([&]() {
            std::string last;
            Clock::time_point changedAt = Clock::now();
            while(watching) {
                try {
                    std::string image = watched_->file(false, ImageWidth, ImageHeight);
                    if(image != last) {
                        last = image;
                        changedAt = Clock::now();
                    }
                    longestGapMs = std::max<int64_t>(longestGapMs, msSince(changedAt));
                } catch(const std::exception&) {
                    return;
                }
            }
        });
        try {
            busyWindowsPart();
        } catch(const std::exception& e) {
            ADD_FAILURE() << "the busy window failed: " << e.what() << "; the host said:\n" << host_->output();
        }
        watching = false;
        watcher.join();
        std::string chromiumLog = host_->chromiumLog();
        EXPECT_EQ(chromiumLog.find("Got overlapping"), std::string::npos) << chromiumLog;
        EXPECT_EQ(chromiumLog.find("GPU process has crashed"), std::string::npos) << chromiumLog;
        EXPECT_EQ(host_->output().find("Chromium has ended"), std::string::npos) << host_->output();
        EXPECT_NO_THROW(watched_->file(true, ImageWidth, ImageHeight)) << "the other window was closed; the host said:\n" << host_->output();
        EXPECT_GT(changesWithin(*watched_, std::chrono::seconds(10), ImageWidth, ImageHeight), 0)
            << "the other window no longer changes; the host said:\n" << host_->output();
        RecordProperty("OtherWindowsLongestGapMs", std::to_string(longestGapMs.load()));
    }

    static int64_t msSince(Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    }

    std::unique_ptr<WindowImages> watched_;
    std::unique_ptr<WindowImages> busy_;
};

// Six of its tasks run past the hung time of before (5 s).
TEST_F(BlockedRenderer, AScriptBusyForSecondsAgainAndAgainLeavesChromiumAndTheOtherWindow) {
    ASSERT_NO_FATAL_FAILURE(openWindows("/cycling"));
    expectBothLiveThrough([]() { std::this_thread::sleep_for(std::chrono::seconds(62)); });
}

TEST_F(BlockedRenderer, SixClicksOnAHandlerOfSixSecondsLeaveChromiumAndTheOtherWindow) {
    ASSERT_NO_FATAL_FAILURE(openWindows("/slow-click"));
    expectBothLiveThrough([&]() {
        for(int click = 0; click < 6; ++click) {
            Clock::time_point clickedAt = Clock::now();
            busy_->fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
            while(Clock::now() - clickedAt < std::chrono::seconds(10)) {
                busy_->file(false, ImageWidth, ImageHeight);
            }
        }
    });
}

}
}
