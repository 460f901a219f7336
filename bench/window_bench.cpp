// Image round trips of one window through the real server on loopback: how
// many images per second one client sustains at 1024x768, JPEG quality 80,
// with a picture that changes every frame, and how long a click carried by an
// image request takes to reach the host.
//
// Beside them, the lower bound: the same frames encoded back to back on one thread.
//
// Usage: window_bench [seconds=5] [clicks=500]

#include "jpeg.hpp"
#include "secrets.hpp"
#include "task_queue.hpp"
#include "test_support.hpp"
#include "window_manager.hpp"

#include "support/http_connection.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace ambertallow;
using Clock = std::chrono::steady_clock;

constexpr size_t FrameWidth = 1024;
constexpr size_t FrameHeight = 768;
// Frames are windows into a wider picture that scrolls by a few pixels a frame.
constexpr size_t TextureWidth = 2 * FrameWidth;

std::vector<uint8_t> makeTexture() {
    std::vector<uint8_t> texture(4 * TextureWidth * FrameHeight);
    uint32_t noise = 12345;
    for(size_t y = 0; y < FrameHeight; ++y) {
        for(size_t x = 0; x < TextureWidth; ++x) {
            noise = noise * 1664525 + 1013904223;
            uint8_t* pixel = texture.data() + 4 * (y * TextureWidth + x);
            bool edge = (x / 64 + y / 48) % 5 == 0;
            pixel[0] = (uint8_t)(128 + 100 * std::sin((double)x / 97) + (noise >> 29));
            pixel[1] = (uint8_t)(edge ? 240 : (x + y) / 12);
            pixel[2] = (uint8_t)(128 + 90 * std::cos((double)y / 53 + (double)x / 211));
            pixel[3] = 0;
        }
    }
    return texture;
}

// Plays a host whose page animates: every fetch gets the next frame, and the
// view is reported changed again right after.
// The frame that starts at this column of the texture.
const uint8_t* frameAt(const std::vector<uint8_t>& texture, int frame) {
    return texture.data() + 4 * ((size_t)(frame * 8) % (TextureWidth - FrameWidth));
}

// Frames per second that the encoder alone manages.
double encodeOnly(double seconds) {
    std::vector<uint8_t> texture = makeTexture();
    int frames = 0;
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        JPEGData jpeg = compressJPEG(frameAt(texture, frames++), FrameWidth, FrameHeight, TextureWidth, 80);
    }
    return frames / std::chrono::duration<double>(Clock::now() - start).count();
}

class AnimatingHost : public WindowManagerEventHandler {
public:
    std::shared_ptr<WindowManager> manager;
    bool animating = true;
    std::atomic<int64_t> lastClickNanos{0};
    std::atomic<int> frames{0};

    WindowCreationResult onWindowManagerCreateWindowRequest() override { return (uint64_t)1; }
    WindowCreationResult onWindowManagerCreateWindowWithURIRequest(std::string) override { return (uint64_t)1; }
    void onWindowManagerCloseWindow(uint64_t) override {}

    void onWindowManagerFetchImage(uint64_t window, const PutImageFunc& putImage) override {
        putImage(frameAt(texture_, frames++), FrameWidth, FrameHeight, TextureWidth);
        postTask([this, window]() {
            if(animating) {
                manager->notifyViewChanged(window);
            }
        });
    }

    void onWindowManagerMouseDown(uint64_t, int, int, int) override {
        lastClickNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    }

    void onWindowManagerResizeWindow(uint64_t, size_t, size_t) override {}
    void onWindowManagerMouseUp(uint64_t, int, int, int) override {}
    void onWindowManagerMouseMove(uint64_t, int, int) override {}
    void onWindowManagerMouseDoubleClick(uint64_t, int, int, int) override {}
    void onWindowManagerMouseWheel(uint64_t, int, int, int) override {}
    void onWindowManagerMouseLeave(uint64_t, int, int) override {}
    void onWindowManagerKeyDown(uint64_t, int) override {}
    void onWindowManagerKeyUp(uint64_t, int) override {}
    void onWindowManagerLoseFocus(uint64_t) override {}
    void onWindowManagerNavigate(uint64_t, int) override {}
    void onWindowManagerNavigateToURI(uint64_t, std::string) override {}
    void onWindowManagerUploadFile(uint64_t, std::string, std::shared_ptr<FileUpload>) override {}
    void onWindowManagerCancelFileUpload(uint64_t) override {}

private:
    std::vector<uint8_t> texture_ = makeTexture();
};

int run(double seconds, int clicks) {
    double encodeRate = encodeOnly(seconds);

    std::shared_ptr<AnimatingHost> host = std::make_shared<AnimatingHost>();
    test::ServerFixture server([&](std::shared_ptr<HTTPRequest> request) { host->manager->handleHTTPRequest(std::move(request)); });
    server.api.call([&]() {
        host->manager = WindowManager::create(
            host, std::make_shared<SecretGenerator>(), "Bench", 80, false, std::make_shared<UploadGate>("Bench")
        );
    });

    bench::Connection connection(server.port());
    std::string body;
    connection.get("/", body);
    std::smatch match;
    if(!std::regex_search(body, match, std::regex("/1/[0-9A-Za-z]{32}"))) {
        std::fprintf(stderr, "no window path in the redirect page\n");
        return 1;
    }
    std::string prefix = match[0].str();
    connection.get(prefix + "/", body);

    uint64_t imgIdx = 0;
    uint64_t eventIdx = 0;
    auto image = [&](int immediate, const std::string& events) {
        std::string path = prefix + "/image/1/" + std::to_string(++imgIdx) + "/" + std::to_string(immediate) + "/1024/768/"
            + std::to_string(eventIdx) + "/" + events;
        int status = connection.get(path, body);
        if(status == 200) {
            eventIdx += (uint64_t)std::count(events.begin(), events.end(), '/');
        }
        return status;
    };

    // Round trips: each request waits for the next new image, as the page's do.
    image(1, "");
    int framesBefore = host->frames;
    size_t bytes = 0;
    int images = 0;
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        if(image(0, "") == 200) {
            ++images;
            bytes += body.size();
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    int frames = host->frames - framesBefore;

    // Clicks: a request that carries a press and a release, sent while the
    // host keeps animating; the time until the press reaches the host.
    std::vector<double> latencies;
    for(int i = 0; i < clicks; ++i) {
        int x = 100 + i % 500;
        std::string events = "MDN_" + std::to_string(x) + "_200_0/MUP_" + std::to_string(x) + "_200_0/";
        host->lastClickNanos = 0;
        int64_t sent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
        if(image(1, events) == 200 && host->lastClickNanos != 0) {
            latencies.push_back((double)(host->lastClickNanos - sent) / 1000.0);
        }
    }

    server.api.call([&]() {
        host->animating = false;
        host->manager->close();
        host->manager.reset();
    });

    std::printf("encoder alone: %.1f frames/s\n", encodeRate);
    std::printf("image round trips: %d in %.2f s = %.1f/s (%d frames fetched, %.0f KiB a JPEG), %.2f of the encoder alone\n",
        images, elapsed, images / elapsed, frames, images ? (double)bytes / images / 1024 : 0.0, images / elapsed / encodeRate);
    if(!latencies.empty()) {
        std::printf("click to host: median %.0f us, p90 %.0f us, p99 %.0f us over %zu clicks\n",
            bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.9), bench::percentile(latencies, 0.99), latencies.size());
    }
    return 0;
}

}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    int clicks = argc > 2 ? std::atoi(argv[2]) : 500;
    return run(seconds, clicks);
}
