#pragma once

// What the tests of pages that the host ends, or must leave alone, share: the
// host's error in a window's image and a window's longest still time.

#include "chromium_client.hpp"
#include "host_process.hpp"
#include "hung_pages.hpp"
#include "image_test_support.hpp"
#include "system_fixture.hpp"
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

// Whether the window's images change within a second.
bool drawsOn(WindowImages& images);

// Waits at most the seconds until the user's page shows the colour below the
// bar, or is ended (the host's line, or the error in its window).
struct ShownOrEnded {
    bool shown;
    bool ended;
    // From the moment given to the outcome, or to the end of the wait.
    double seconds;
};
ShownOrEnded waitForColourOrEnd(BrowserPage& page, const HostProcess& host, int barHeight, Colour colour, int seconds,
                                std::chrono::steady_clock::time_point since);

// The host with one Chromium process and the hung time given, another
// user's window of the site's "/" (an animating page) that draws, and the
// user's window at the site's path, shown blue, in the user's browser.
class PageBesideAnotherWindow : public SystemTest {
protected:
    void openBeside(int hungSeconds, const std::string& path);

    std::unique_ptr<WindowImages> other_;
    std::unique_ptr<Chromium> chromium_;
    std::unique_ptr<BrowserPage> page_;
    int barHeight_ = -1;
};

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
