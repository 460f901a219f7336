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
