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

#include <chrono>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

constexpr int ImageWidth = 800;
constexpr int ImageHeight = 600;
// In the page area of the window's image, below the control bar.
constexpr int ProbeX = 400;
constexpr int ProbeY = 300;

const Colour White = {255, 255, 255};
const Colour LeftGreen = {0, 200, 0};

// A new colour every animation frame.
const char* const AnimatingPage = R"HTML(<!DOCTYPE html>
<html><head><title>Animating</title></head><body style="margin: 0"><script>
let hue = 0;
const step = () => { hue = (hue + 7) % 360; document.body.style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };
requestAnimationFrame(step);
</script></body></html>)HTML";

const char* const LeftPage = "<!DOCTYPE html><html><head><title>Left</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";

RGBImage decoded(const std::string& jpeg) {
    return ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
}

// How many of the window's images differ from the one before, taken as they
// change for the time.
int changesWithin(WindowImages& images, std::chrono::seconds time) {
    auto end = std::chrono::steady_clock::now() + time;
    std::string last = images.file(true, ImageWidth, ImageHeight);
    int changes = 0;
    while(std::chrono::steady_clock::now() < end) {
        std::string next = images.file(false, ImageWidth, ImageHeight);
        changes += next != last;
        last = std::move(next);
    }
    return changes;
}

class WebsiteFlood : public SystemTest, public testing::WithParamInterface<FloodPage> {
protected:
    WebsiteFlood() {
        site_.setPage("/", AnimatingPage);
        site_.setPage("/left", LeftPage);
        for(const FloodPage& flood : floodPages()) {
            site_.setPage("/flood/" + std::string(flood.name), flood.html);
        }
    }

    bool showsColour(WindowImages& images, Colour colour) {
        return waitFor([&]() { return shows(decoded(images.file(false, ImageWidth, ImageHeight)), ProbeX, ProbeY, colour); });
    }
};

TEST_P(WebsiteFlood, TheOtherWindowInItsChromiumKeepsGettingImagesAndTheFloodingWindowLeaves) {
    const FloodPage& flood = GetParam();
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}));
    WindowImages watched(port_);
    WindowImages flooding(port_);
    ASSERT_TRUE(waitFor([&]() { return changesWithin(watched, std::chrono::seconds(1)) > 0; })) << host_->output();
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

}
}
