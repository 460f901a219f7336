#include "system_ended_pages.hpp"

#include "system_fixture.hpp"

#include <algorithm>
#include <cstdlib>

namespace e2e {

using ambertallow::test::RGBImage;
using Clock = std::chrono::steady_clock;

bool showsTheError(const RGBImage& shot, int barHeight) {
    if(!shows(shot, ProbeX, barHeight + ProbeY, {255, 255, 255})) {
        return false;
    }
    size_t top = std::min(shot.height, (size_t)barHeight + 20);
    for(size_t i = (size_t)barHeight * shot.width; i < top * shot.width; ++i) {
        int red = shot.pixels[3 * i];
        int green = shot.pixels[3 * i + 1];
        int blue = shot.pixels[3 * i + 2];
        if(red > green + 40 && std::abs(green - blue) < 24) {
            return true;
        }
    }
    return false;
}

size_t occurrences(const std::string& text, const std::string& wanted) {
    size_t count = 0;
    for(size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
        ++count;
    }
    return count;
}

bool drawsOn(WindowImages& images) {
    return changesWithin(images, std::chrono::seconds(1), ImageWidth, ImageHeight) > 0;
}

ShownOrEnded waitForColourOrEnd(BrowserPage& page, const HostProcess& host, int barHeight, Colour colour, int seconds,
                                Clock::time_point since) {
    ShownOrEnded outcome{false, false, 0};
    outcome.shown = waitFor([&]() {
        RGBImage shot = page.screenshot();
        outcome.ended = host.output().find(EndingAPage) != std::string::npos || showsTheError(shot, barHeight);
        return outcome.ended || shows(shot, ProbeX, barHeight + ProbeY, colour);
    }, seconds) && !outcome.ended;
    outcome.seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return outcome;
}

void PageBesideAnotherWindow::openBeside(int hungSeconds, const std::string& path) {
    const Colour blue = {0, 136, 255};
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}, {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(hungSeconds)}}));
    other_ = std::make_unique<WindowImages>(port_);
    ASSERT_TRUE(waitFor([&]() { return drawsOn(*other_); })) << "the other window never drew; the host said:\n" << host_->output();
    chromium_ = std::make_unique<Chromium>();
    page_ = std::make_unique<BrowserPage>(*chromium_);
    page_->call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + site_.url(path))}}));
    barHeight_ = waitForPageColour(*page_, ProbeX, ProbeY, blue, blue);
    ASSERT_GT(barHeight_, 0);
}

namespace {

int64_t nowNs() {
    return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

}

LongestGap::LongestGap(WindowImages& images) : lastChangeNs_(nowNs()) {
    thread_ = std::thread([this, &images]() {
        std::string last;
        while(watching_) {
            try {
                std::string image = images.file(false, ImageWidth, ImageHeight);
                if(image != last) {
                    last = std::move(image);
                    note_();
                }
            } catch(const std::exception&) {
                return;
            }
        }
    });
}

LongestGap::~LongestGap() {
    stop();
}

std::chrono::milliseconds LongestGap::stop() {
    watching_ = false;
    if(thread_.joinable()) {
        thread_.join();
    }
    int64_t ongoing = nowNs() - lastChangeNs_;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(std::max<int64_t>(longestNs_, ongoing)));
}

void LongestGap::note_() {
    int64_t at = nowNs();
    longestNs_ = std::max<int64_t>(longestNs_, at - lastChangeNs_);
    lastChangeNs_ = at;
}

}
