/*
 * Drives the host as a separate process and judges it from outside, by its port, its output and
 * the pixels of browser screenshots. Nearly everything rests on one polling loop, which retries a
 * condition until it holds or time runs out. A test starts the host first, then opens its address
 * in a browser page and waits for a known colour; the bar height found on the way turns page
 * positions into screenshot positions.
 */
#include "system_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace e2e {

using ambertallow::test::RGBImage;

namespace {

// Only std::runtime_error counts as "not yet"; any other exception ends the wait and reaches the
// test.
bool holds(const std::function<bool()>& done) {
    try {
        return done();
    } catch(const std::runtime_error&) {
        return false;
    }
}

// Where the user's page is, for failure messages.
std::string describePage(BrowserPage& page) {
    try {
        return page.evaluate("location.href + ' ' + document.readyState + ', images: ' + document.images.length").toString();
    } catch(const std::runtime_error& error) {
        return error.what();
    }
}

// The bound is inclusive: an expected 200 accepts 176 to 224.
bool near(int actual, int expected) {
    return std::abs(actual - expected) <= 24;
}

}

bool waitFor(const std::function<bool()>& done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while(!holds(done)) {
        // Checked only after a failed try, so done() runs at least once, and a slow call can
        // outlast the deadline.
        if(std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

bool shows(const RGBImage& shot, int x, int y, Colour colour) {
    // Negatives are refused before the casts, which would turn them into huge unsigned values.
    if(x < 0 || y < 0 || (size_t)x >= shot.width || (size_t)y >= shot.height) {
        return false;
    }
    const uint8_t* pixel = &shot.pixels[3 * ((size_t)y * shot.width + (size_t)x)];
    return near(pixel[0], colour.red) && near(pixel[1], colour.green) && near(pixel[2], colour.blue);
}

int firstRowShowing(const RGBImage& shot, int x, Colour colour) {
    for(int y = 0; y < (int)shot.height; ++y) {
        if(shows(shot, x, y, colour)) {
            return y;
        }
    }
    return -1;
}

SystemTest::SystemTest() : port_(freeLoopbackPort()) {}

void SystemTest::startHost(const std::vector<std::string>& extraOptions, const std::vector<std::pair<std::string, std::string>>& environment) {
    launchHost(extraOptions, environment);
    // A host that exits also ends the wait, so a failed start is reported at once with its output.
    ASSERT_TRUE(waitFor([&]() { return isListening(port_) || !host_->running(); })) << host_->output();
    ASSERT_TRUE(host_->running()) << host_->output();
}

void SystemTest::launchHost(const std::vector<std::string>& extraOptions, const std::vector<std::pair<std::string, std::string>>& environment) {
    std::vector<std::string> options = {
        "--start-page=" + site_.url("/"),
        "--ovra-opt-http-listen-addr=127.0.0.1:" + std::to_string(port_),
        // Nothing but loopback is ever reached (loopback bypasses the proxy).
        "--chromium-args=proxy-server=http://127.0.0.1:9",
    };
    options.insert(options.end(), extraOptions.begin(), extraOptions.end());
    host_ = std::make_unique<HostProcess>(options, environment);
}

std::string SystemTest::hostUrl(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> SystemTest::hostPageTargets(Chromium& chromium) const {
    std::vector<std::string> ret;
    for(const auto& [targetId, url] : chromium.pages()) {
        // A prefix test; the slash after the port keeps 808 from matching 8080.
        if(url.rfind(hostUrl("/"), 0) == 0) {
            ret.push_back(targetId);
        }
    }
    return ret;
}

int SystemTest::waitForPageColour(BrowserPage& page, int x, int y, Colour colour, Colour background, int seconds) {
    int barHeight = -1;
    bool seen = waitFor([&]() {
        RGBImage shot = page.screenshot();
        barHeight = firstRowShowing(shot, 300, background);
        // Row 0 already showing the background means no bar is drawn yet, and -1 means no
        // background. With the background first at row 40, y = 100 is probed at row 140.
        return barHeight > 0 && shows(shot, x, barHeight + y, colour);
    }, seconds);
    EXPECT_TRUE(seen) << "the page never appeared in the window's image; the user's page: " << describePage(page)
                      << "; the host said:\n" << host_->output();
    return barHeight;
}

}
