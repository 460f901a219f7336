// A website that keeps its renderer busy, or calls the engine's binding in a
// loop, costs only its own window: another user's animating window in the
// same Chromium process keeps getting new images through it, and the
// flooding window still leaves the page. (Console calls, titles and history
// entries in a loop also cost Chromium's own browser process, even with no
// DevTools session at all: that is Chromium's to contain. What the engine
// adds to them is tested in the engine's PageFloods.)

#include "flood_pages.hpp"
#include "system_fixture.hpp"
#include "system_window_images.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace e2e {
namespace {

const Colour White = {255, 255, 255};
const Colour LeftGreen = {0, 200, 0};

// The first press runs a 6 s handler, which then shows blue and tells the site.
const char* const LongHandlerPage = R"HTML(<!DOCTYPE html>
<html><head><title>Handler</title></head><body style="margin: 0; height: 100vh; background: #fff"><script>
addEventListener('mousedown', () => {
  const end = Date.now() + 6000;
  while (Date.now() < end) {}
  document.body.style.background = '#0000c8';
  new Image().src = '/handled';
}, {once: true});
</script></body></html>)HTML";

const Colour HandledBlue = {0, 0, 200};

const char* const LeftPage = "<!DOCTYPE html><html><head><title>Left</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

int changesWithin(WindowImages& images, std::chrono::seconds time) {
    return e2e::changesWithin(images, time, ImageWidth, ImageHeight);
}

// Two windows in one Chromium process, one of which a busy page may take.
class BusyNeighbours : public SystemTest {
protected:
    BusyNeighbours() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/left", LeftPage);
        site_.setPage("/handler", LongHandlerPage);
        site_.setPage("/handled", LeftPage);
        for(const FloodPage& flood : floodPages()) {
            site_.setPage("/flood/" + std::string(flood.name), flood.html);
        }
    }

    bool showsColour(WindowImages& images, Colour colour) {
        return waitFor([&]() { return shows(decoded(images.file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, colour); });
    }

    // A window is white until its first page draws: once its animating start
    // page shows, the white of a page it is sent to is that page's.
    bool showsStartPage(WindowImages& images) {
        return waitFor([&]() { return !shows(decoded(images.file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, White); });
    }
};

class WebsiteFlood : public BusyNeighbours, public testing::WithParamInterface<FloodPage> {};

TEST_P(WebsiteFlood, TheOtherWindowInItsChromiumKeepsGettingImagesAndTheFloodingWindowLeaves) {
    const FloodPage& flood = GetParam();
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages watched(port_);
    WindowImages flooding(port_);
    ASSERT_TRUE(waitFor([&]() { return changesWithin(watched, std::chrono::seconds(1)) > 0; })) << host_->output();
    ASSERT_TRUE(showsStartPage(flooding)) << "the start page never showed; the host said:\n" << host_->output();
    flooding.navigate(site_.url("/flood/" + std::string(flood.name)));
    ASSERT_TRUE(showsColour(flooding, White)) << "the flood page never showed; the host said:\n" << host_->output();

    int before = changesWithin(watched, std::chrono::seconds(5));
    flooding.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
    // Before, Chromium fell behind within seconds and the other window got
    // next to nothing once it had.
    changesWithin(watched, std::chrono::seconds(3));
    int during = changesWithin(watched, std::chrono::seconds(5));
    EXPECT_GE(4 * during, before) << flood.name << ": the other window's images changed " << before << " times in 5 s before the flood, "
                                  << during << " times in 5 s during it";

    flooding.navigate(site_.url("/left"));
    EXPECT_TRUE(showsColour(flooding, LeftGreen)) << flood.name << ": the flooding window never left the page; the host said:\n"
                                                  << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Floods, WebsiteFlood, testing::Values(floodPage("busy"), floodPage("binding")),
                         [](const testing::TestParamInfo<FloodPage>& info) { return std::string(info.param.name); });

// A page's frame that its renderer answers only after a 6 s handler is
// given up, and the page lets the other window of its process go first for
// a while; but once its renderer answers, its window shows the handler's
// result at its own pace, clicked meanwhile or not. Before, it waited for the
// yield of 15 s, and then for a screenshot taken now and then while probing.
struct Clicking {
    const char* name;
    // How often the user clicks the busy window (0: never).
    int everySeconds;
};

class LongHandler : public BusyNeighbours, public testing::WithParamInterface<Clicking> {};

TEST_P(LongHandler, TheWindowShowsTheHandlersResultSoonAfterItEnds) {
    const int clickEverySeconds = GetParam().everySeconds;
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages watched(port_);
    WindowImages busy(port_);
    ASSERT_TRUE(waitFor([&]() { return changesWithin(watched, std::chrono::seconds(1)) > 0; })) << host_->output();
    ASSERT_TRUE(showsStartPage(busy)) << "the start page never showed; the host said:\n" << host_->output();
    busy.navigate(site_.url("/handler"));
    ASSERT_TRUE(showsColour(busy, White)) << host_->output();

    std::atomic<bool> watching = true;
    std::thread other([&]() {
        while(watching) {
            changesWithin(watched, std::chrono::seconds(1));
        }
    });
    // Each when it is first seen: the handler's end, told to the site, and its result in the window.
    std::optional<std::chrono::steady_clock::time_point> handledAt;
    std::optional<std::chrono::steady_clock::time_point> shownAt;
    auto start = std::chrono::steady_clock::now();
    auto nextClick = start;
    busy.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
    while(!(handledAt && shownAt) && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        if(!handledAt && site_.received("GET /handled")) {
            handledAt = std::chrono::steady_clock::now();
        }
        if(!shownAt && shows(decoded(busy.file(true, ImageWidth, ImageHeight)), ProbeX, ProbeY, HandledBlue)) {
            shownAt = std::chrono::steady_clock::now();
        }
        if(!shownAt && clickEverySeconds > 0 && std::chrono::steady_clock::now() >= nextClick) {
            nextClick += std::chrono::seconds(clickEverySeconds);
            busy.fileAfterClick(ImageWidth, ImageHeight, ProbeX, ProbeY);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watching = false;
    other.join();
    ASSERT_TRUE(handledAt) << "the handler's end was not seen within 60 s; the host said:\n" << host_->output();
    ASSERT_TRUE(shownAt) << "the handler's result did not show within 60 s; the host said:\n" << host_->output();
    // Less than nothing when the window showed it before the site heard of it.
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*shownAt - *handledAt);
    // 60 to 170 ms at load average 13 to 29 on 8 cores; 14 to 28 s with the
    // yield of before, 1.2 s when the input's time of being served first
    // was counted from its sending.
    EXPECT_LT(late.count(), 1000) << "the handler's result showed " << late.count() << " ms after it ended; the host said:\n"
                                  << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Floods, LongHandler, testing::Values(Clicking{"Unclicked", 0}, Clicking{"ClickedEvery2s", 2}),
                         [](const testing::TestParamInfo<Clicking>& info) { return std::string(info.param.name); });

}
}
