// Chromium's own output, which any website can swell (errors and console
// messages in a loop), takes at most the engine's bound on disk.

#include "flood_pages.hpp"
#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <algorithm>
#include <initializer_list>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

namespace e2e {
namespace {

// What the engine keeps of Chromium's output: two files of at most 4 MiB.
constexpr uintmax_t LogBound = 8u << 20;

const Colour White = {255, 255, 255};
const Colour Green = {0, 200, 0};

class ChromiumLog : public SystemTest {
protected:
    ChromiumLog() {
        site_.setPage("/", "<!DOCTYPE html><html><body style=\"background: #00c800\"></body></html>");
        site_.setPage("/flood/errors", floodPage("errors").html);
    }
};

TEST_F(ChromiumLog, APageThrowingErrorsForFifteenSecondsLeavesAtMostTheBoundOnDisk) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"}, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages flooding(port_);
    auto showsColour = [&](Colour colour) {
        return waitFor([&]() {
            std::string jpeg = flooding.file(false, ImageWidth, ImageHeight);
            return shows(ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size()), ProbeX, ProbeY, colour);
        });
    };
    ASSERT_TRUE(showsColour(Green)) << "the start page never showed; the host said:\n" << host_->output();
    flooding.navigate(site_.url("/flood/errors"));
    ASSERT_TRUE(showsColour(White)) << "the error page never showed; the host said:\n" << host_->output();

    std::atomic<bool> done{false};
    std::atomic<uintmax_t> largest{0};
    std::thread sizes([&]() {
        while(!done) {
            largest = std::max<uintmax_t>(largest, host_->chromiumLogBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    flooding.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while(std::chrono::steady_clock::now() < end) {
        flooding.file(false, ImageWidth, ImageHeight);
    }
    done = true;
    sizes.join();
    largest = std::max<uintmax_t>(largest, host_->chromiumLogBytes());
    EXPECT_GE(largest, uintmax_t(1) << 20) << "the page's errors did not reach Chromium's log";
    // Before, the log grew by about 100 MiB a second.
    EXPECT_LE(largest, LogBound) << "Chromium's log took " << (largest >> 20) << " MiB";
    EXPECT_TRUE(host_->running()) << host_->output();
}

}
}
