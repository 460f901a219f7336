#pragma once

// What the tests of pages that the host ends, or must leave alone, share: the
// host's error in a window's image and a window's longest still time.

#include "host_process.hpp"
#include "hung_pages.hpp"
#include "image_test_support.hpp"
#include "system_window_images.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// The host's error in the browser area: white, with its line of dark red text
// along the top, below a control bar of the height.
bool showsTheError(const ambertallow::test::RGBImage& shot, int barHeight);

size_t occurrences(const std::string& text, const std::string& wanted);

// The longest time that the window's images stay the same while it watches.
class LongestGap {
public:
    explicit LongestGap(WindowImages& images);
    ~LongestGap();

    std::chrono::milliseconds stop();

private:
    void note_();

    std::atomic<bool> watching_{true};
    std::atomic<int64_t> lastChangeNs_;
    std::atomic<int64_t> longestNs_{0};
    std::thread thread_;
};


}
