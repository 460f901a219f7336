// The whole system as its clients meet it: the real wandelcroft, plug-in and
// engine at 1024x768, driven over the plug-in's HTTP protocol. How many image
// round trips per second one client gets on an animating page, how long a
// click carried by an image request takes until an image shows its effect,
// and both for clients that each animate a window of their own at once.
//
// Last, windows opened in a burst and one after another: each window's time
// from its request to the first image that shows its page, and how many
// pages the engine had to open again, with the default Chromium and the old
// path (chromium with its screencast) one after the other.
//
// Apart: a window whose page floods Chromium (console calls, calls of the
// engine's binding, titles, history entries) or runs long script tasks back
// to back, beside another user's animating window in the same Chromium
// process, each with the program or programs given; and ("handler") how
// long such a window takes to show the result of a 6 s click handler.
//
// Apart: pages of one Chromium process that hang (at once, one after
// another, or with a navigation to a server that never answers), beside
// another window of that process: the time from the hang to each page's error,
// and the other window's longest gap; an idle page whose user types the
// address of a server that takes 120 s to answer: whether it is ended, and
// when the answer shows; a hung page alone in its process that its user
// reloads twice, or reloads and sends back: when it is ended; and a page of
// long script tasks clicked all the while: whether and when it is ended, and
// the other window's longest gap.
//
// Apart: downloads that nobody accepts, with the program or programs given:
// the peak bytes on the host's disk under four endless downloads that
// Chromium writes unasked, whether a window whose page started eight
// downloads and went still takes the next one, and what goes on of the
// downloads of frames removed as they begin once their page has left.
//
// Usage: system_bench [seconds=10] [clicks=30] [clients=5] [crowd=32] [burst=32] [row=10]
//        system_bench opening [burst=32] [row=10]   (only the opening windows)
//        system_bench downloads [seconds=20] [WANDELCROFT]...
//        system_bench log [seconds=15] [WANDELCROFT]...   (Chromium's log on disk under the errors flood)
//        system_bench hung [PAGE]... [reload|click]... [WANDELCROFT]...   (PAGE: ChangesItsColour, HasNothingToDraw, InAClickHandler, AfterANavigationNeverAnswered; default all: a page that hangs beside another window of its process, and its user reloads or clicks it)
//        system_bench blocked [seconds=40] [CASE]... [one|spread]... [WANDELCROFT]...   (CASE: cycling, hung, burst; default all: a page whose renderer blocks, or a burst of windows, beside another window, in its process or with the default spread after still windows; default both)
//        system_bench flood [seconds=10] [FLOOD]... [WANDELCROFT]...   (FLOOD: busy, console, binding, title, history, forever, tasks300, tasks1500, handler; default all but handler)
//        system_bench hung-together [PAGES]... [WANDELCROFT]...   (default 1 3 10: that many pages of one process hang at once beside another window, with a hung time of 10 s)
//        system_bench slow-answer [WANDELCROFT]...   (an idle page whose user types the address of a server that answers after 120 s, with the default hung time)
//        system_bench hung-apart [PAGES=3] [SECONDS=5] [WANDELCROFT]...   (pages of one process that hang the seconds apart beside another window, with a hung time of 10 s)
//        system_bench hung-silent-server [typed|own]... [WANDELCROFT]...   (a hung page whose main frame goes to a server that never answers, typed by its user or of its own, beside another window, with a hung time of 10 s; default both)
//        system_bench hung-reload-twice [reload|reload-reload|reload-back]... [WANDELCROFT]...   (a hung page alone in its Chromium, reloaded 3 s into the hang, and reloaded again or sent back 2 s later, with a hung time of 10 s; default all three)
//        system_bench long-tasks-clicked [SECONDS=60] [WANDELCROFT]...   (a page of 7.5 s tasks 2.8 s apart, clicked every 3 s, beside another window of its process, with a hung time of 10 s)
// (0 leaves out a case of that many windows)

#include "../process_table.hpp"
#include "flood_pages.hpp"
#include "hung_pages.hpp"
#include "host_process.hpp"
#include "image_test_support.hpp"
#include "late_server.hpp"
#include "test_site.hpp"

#include "support/load_average.hpp"
#include "support/plugin_window.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <jpeglib.h>
#include <signal.h>
#include <unistd.h>

#include <csetjmp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int MarkerX = 500;
constexpr int MarkerY = 400;
// A column of the page's grey beside the strip, from its top to its bottom.
constexpr int PageEdgeX = 1000;
// A point inside the animated strip, below the control bar.
constexpr int StripX = 700;
constexpr int StripY = 50;

struct JPEGError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// The colour at (x, y) of a JPEG decoded at an eighth of its size (cheap
// enough for every image), as 0xRRGGBB; 0 when it cannot be read.
uint32_t colourAt(const std::string& jpeg, int x, int y) {
    jpeg_decompress_struct info;
    JPEGError error;
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = [](j_common_ptr common) { std::longjmp(((JPEGError*)common->err)->jump, 1); };
    std::vector<uint8_t> row;
    uint32_t colour = 0;
    if(setjmp(error.jump) == 0) {
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, (const unsigned char*)jpeg.data(), (unsigned long)jpeg.size());
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_RGB;
        info.scale_denom = 8;
        jpeg_start_decompress(&info);
        row.resize(3 * (size_t)info.output_width);
        JSAMPROW rowPointer = row.data();
        size_t column = std::min<size_t>((size_t)x / 8, info.output_width - 1);
        while(info.output_scanline <= (JDIMENSION)y / 8 && info.output_scanline < info.output_height) {
            jpeg_read_scanlines(&info, &rowPointer, 1);
        }
        colour = (uint32_t)row[3 * column] << 16 | (uint32_t)row[3 * column + 1] << 8 | row[3 * column + 2];
    }
    jpeg_destroy_decompress(&info);
    return colour;
}

// A strip that changes colour every animation frame, and a square that
// turns from black to white and back with every press.
const char* const BenchPage = R"HTML(<!DOCTYPE html>
<html><head><title>Bench</title><style>
body { margin: 0; background: #808080; }
#strip { position: absolute; left: 0; top: 0; width: 900px; height: 100px; }
#marker { position: absolute; left: 468px; top: 368px; width: 64px; height: 64px; background: #000; }
</style></head><body><div id="strip"></div><div id="marker"></div><script>
let hue = 0;
const animate = location.hash === '#animate';
const step = () => { hue = (hue + 7) % 360; document.getElementById('strip').style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };
if(animate) requestAnimationFrame(step);
let white = false;
addEventListener('mousedown', () => { white = !white; document.getElementById('marker').style.background = white ? '#fff' : '#000'; });
</script></body></html>)HTML";

class Client {
public:
    // A window whose images are asked for at the size.
    explicit Client(int port, int width = 1024, int height = 768) : window_((uint16_t)port), width_(width), height_(height) {}

    // An image request (immediate: answer now, else when the image changes),
    // carrying events; the JPEG on success.
    bool image(int immediate, const std::string& events, std::string& jpeg) {
        if(window_.image(immediate, width_, height_, eventIdx_, events, jpeg) != 200) {
            return false;
        }
        eventIdx_ += (uint64_t)std::count(events.begin(), events.end(), '/');
        if(barHeight_ >= 0) {
            uint32_t strip = colourAt(jpeg, StripX, barHeight_ + StripY);
            pageFrames_ += strip != lastStrip_;
            lastStrip_ = strip;
        }
        return true;
    }

    // Has the window load the address; whether the plug-in took it.
    bool navigate(const std::string& url) {
        int status = window_.navigate(url);
        return status == 200 || status / 100 == 3;
    }

    bool close() { return window_.close() == 200; }

    // Loads the window's page again (see PluginWindow::loadPage).
    bool loadPage() {
        eventIdx_ = 0;
        return window_.loadPage() == 200;
    }

    // The user's Back in the old browser: the window goes back, then its page
    // loads again, as the plug-in's step page has the old browser do.
    bool goBack() { return window_.previousEntry() == 200 && loadPage(); }

    // From now on, images are told apart by the page's animated strip below a bar of this height.
    void watchStrip(int barHeight) { barHeight_ = barHeight; }
    // How many images showed a new frame of the animation: the control bar
    // (a loading indicator, say) changes images too, and is not counted.
    int pageFrames() const { return pageFrames_; }

    // Whether the page's marker shows white, below a control bar of barHeight rows.
    static bool markerWhite(const std::string& jpeg, int barHeight) {
        ambertallow::test::RGBImage image = ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
        size_t offset = 3 * ((size_t)(MarkerY + barHeight) * image.width + MarkerX);
        return offset < image.pixels.size() && image.pixels[offset] > 200;
    }

    // The control bar's height: where the page's grey begins in the column
    // beside the strip, followed up from well inside the page; -1 until the
    // page is drawn (its grey there, and its marker black or white).
    static int barHeight(const std::string& jpeg) {
        ambertallow::test::RGBImage image = ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
        auto pixel = [&](int x, int y) { return &image.pixels[3 * ((size_t)y * image.width + (size_t)x)]; };
        auto grey = [&](int x, int y) {
            const uint8_t* p = pixel(x, y);
            return std::abs(p[0] - 128) < 8 && std::abs(p[1] - 128) < 8 && std::abs(p[2] - 128) < 8;
        };
        int y = (int)image.height - 40;
        if((int)image.width <= PageEdgeX || y < 0 || !grey(PageEdgeX, y)) {
            return -1;
        }
        while(y > 0 && grey(PageEdgeX, y - 1)) {
            --y;
        }
        if(y == 0 || y + MarkerY >= (int)image.height) {
            return -1;
        }
        const uint8_t* marker = pixel(MarkerX, y + MarkerY);
        bool black = marker[0] < 50 && marker[1] < 50 && marker[2] < 50;
        bool white = marker[0] > 200 && marker[1] > 200 && marker[2] > 200;
        return black || white ? y : -1;
    }

private:
    bench::PluginWindow window_;
    int width_;
    int height_;
    uint64_t eventIdx_ = 0;
    int barHeight_ = -1;
    uint32_t lastStrip_ = 0;
    int pageFrames_ = 0;
};

// The events of a press and release of the left button at (x, y).
std::string pressAndRelease(int x, int y) {
    std::string at = std::to_string(x) + "_" + std::to_string(y) + "_0/";
    return "MDN_" + at + "MUP_" + at;
}

// A press and release that flips the marker from what the newest image shows,
// and image requests until an image shows it flipped; its latency is added
// when one did within 10 s. The number of images.
int clickOnce(Client& client, int barHeight, std::vector<double>& latencies) {
    int y = barHeight + 600;
    std::string events = pressAndRelease(100, y);
    std::string jpeg;
    if(!client.image(1, "", jpeg)) {
        return 0;
    }
    bool white = !Client::markerWhite(jpeg, barHeight);
    Clock::time_point sent = Clock::now();
    bool ok = client.image(1, events, jpeg);
    int images = 1 + ok;
    while(ok && Client::markerWhite(jpeg, barHeight) != white && Clock::now() - sent < std::chrono::seconds(10)) {
        ok = client.image(0, "", jpeg);
        images += ok;
    }
    if(ok && Client::markerWhite(jpeg, barHeight) == white) {
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    return images;
}

void stopHost(e2e::HostProcess& host) {
    host.sendSignal(SIGINT);
    if(host.waitForExit(std::chrono::seconds(60)) != std::optional<int>(0)) {
        std::fprintf(stderr, "the host did not end in order\n");
    }
}

using Environment = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<e2e::HostProcess> startHost(const std::string& startPage, int port, const Environment& environment = {},
                                            const std::string& binary = {}) {
    auto host = std::make_unique<e2e::HostProcess>(std::vector<std::string>{
        "--start-page=" + startPage, "--ovra-opt-http-listen-addr=127.0.0.1:" + std::to_string(port),
        "--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no", "--chromium-args=proxy-server=http://127.0.0.1:9"},
        environment, binary);
    for(int i = 0; i < 600 && !e2e::isListening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if(!e2e::isListening(port)) {
        std::fprintf(stderr, "the host never listened; its output:\n%s\n", host->output().c_str());
        std::exit(1);
    }
    return host;
}

// Waits until the page has drawn into the window's image (the grey shows below the bar).
int waitForPage(Client& client) {
    std::string jpeg;
    for(int i = 0; i < 300; ++i) {
        if(client.image(1, "", jpeg)) {
            int height = Client::barHeight(jpeg);
            if(height > 0) {
                return height;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
}

void roundTrips(const std::string& startPage, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(startPage, port);
    Client client(port);
    int barHeight = waitForPage(client);
    if(barHeight < 0) {
        std::fprintf(stderr, "the page never appeared\n");
        return;
    }
    client.watchStrip(barHeight);
    std::string jpeg;
    int images = 0;
    size_t bytes = 0;
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        if(client.image(0, "", jpeg)) {
            ++images;
            bytes += jpeg.size();
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("animating page: %d image round trips in %.1f s = %.1f/s (%.1f/s new page frames), %.0f KiB a JPEG\n", images,
                elapsed, images / elapsed, client.pageFrames() / elapsed, images ? (double)bytes / images / 1024 : 0.0);
    stopHost(*host);
}

void clickLatency(const std::string& startPage, int clicks) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(startPage, port);
    Client client(port);
    int barHeight = waitForPage(client);
    if(barHeight < 0) {
        std::fprintf(stderr, "the page never appeared\n");
        return;
    }
    std::vector<double> latencies;
    for(int i = 0; i < clicks; ++i) {
        clickOnce(client, barHeight, latencies);
    }
    if(!latencies.empty()) {
        std::printf("static page: click to the first image showing it: median %.0f ms, p90 %.0f ms over %zu clicks\n",
                    bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.9), latencies.size());
    }
    stopHost(*host);
}

// What one of several clients saw while all of them ran.
struct ClientResult {
    bool pageShown = false;
    int images = 0;
    int pageFrames = 0;
    double seconds = 0;
    std::vector<double> latencies;
};

// One client of several: opens its window, takes images until all have their
// page, then for the given time takes images as fast as they come (the first
// client clicks all the time, measuring each click to its image).
void runClient(int port, bool clicks, double seconds, std::atomic<int>& ready, const std::atomic<bool>& go, ClientResult& result) {
    Client client(port);
    int barHeight = waitForPage(client);
    result.pageShown = barHeight > 0;
    ++ready;
    std::string jpeg;
    while(!go) {
        client.image(0, "", jpeg);
    }
    client.watchStrip(barHeight);
    int framesBefore = client.pageFrames();
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        result.images += clicks && result.pageShown ? clickOnce(client, barHeight, result.latencies) : client.image(0, "", jpeg);
    }
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.pageFrames = client.pageFrames() - framesBefore;
}

// Each client on a window of its own, all on the animating page at once.
void animatingWindows(const std::string& startPage, int clients, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(startPage, port);
    std::vector<ClientResult> results((size_t)clients);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for(int i = 0; i < clients; ++i) {
        threads.emplace_back(runClient, port, i == 0, seconds, std::ref(ready), std::cref(go), std::ref(results[(size_t)i]));
    }
    while(ready < clients) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    go = true;
    for(std::thread& thread : threads) {
        thread.join();
    }
    double total = 0;
    double frames = 0;
    std::string each;
    for(const ClientResult& result : results) {
        total += result.images / result.seconds;
        frames += result.pageFrames / result.seconds;
        char rate[48];
        std::snprintf(rate, sizeof(rate), "%s%.1f/%.1f%s", each.empty() ? "" : " ", result.images / result.seconds,
                      result.pageFrames / result.seconds, result.pageShown ? "" : " (no page)");
        each += rate;
    }
    std::printf("%d animating windows, %.0f s: images/s / new page frames/s each (the first one clicking): %s; in all %.1f/s, "
                "%.1f/s new page frames\n", clients, seconds, each.c_str(), total, frames);
    const std::vector<double>& latencies = results[0].latencies;
    if(!latencies.empty()) {
        std::printf("%d animating windows: click to the first image showing it: median %.0f ms, p90 %.0f ms over %zu clicks\n", clients,
                    bench::percentile(latencies, 0.5), bench::percentile(latencies, 0.9), latencies.size());
    }
    stopHost(*host);
}

// A new window of its own: the seconds from its request to the first image
// that shows its page, or -1 when none did within 60 s (or the window did not open).
double secondsToFirstPage(int port) {
    Clock::time_point asked = Clock::now();
    try {
        Client client(port);
        std::string jpeg;
        while(Clock::now() - asked < std::chrono::seconds(60)) {
            if(client.image(0, "", jpeg) && Client::barHeight(jpeg) > 0) {
                return std::chrono::duration<double>(Clock::now() - asked).count();
            }
        }
    } catch(const std::exception& e) {
        std::fprintf(stderr, "a window did not open: %s\n", e.what());
    }
    return -1;
}

// How many times the host's output has the text.
int timesLogged(const e2e::HostProcess& host, const std::string& text) {
    std::string output = host.output();
    int count = 0;
    for(size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// How many times the engine logged opening a page again because it drew nothing.
int pagesOpenedAgain(const e2e::HostProcess& host) {
    return timesLogged(host, "draws nothing; opening");
}

// Windows asked for right after the host started, each by a client of its
// own: all at once (gap 0), or each the gap after the one before.
void openingWindows(const std::string& startPage, int windows, std::chrono::milliseconds gap, const char* path,
                    const Environment& environment) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(startPage, port, environment);
    std::vector<double> seconds((size_t)windows);
    std::vector<std::thread> threads;
    for(int i = 0; i < windows; ++i) {
        std::this_thread::sleep_for(i > 0 ? gap : std::chrono::milliseconds(0));
        threads.emplace_back([port, &seconds, i]() { seconds[(size_t)i] = secondsToFirstPage(port); });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    std::string each;
    std::vector<double> shown;
    for(double value : seconds) {
        char text[16];
        std::snprintf(text, sizeof(text), value < 0 ? "%snone" : "%s%.1f", each.empty() ? "" : " ", value);
        each += text;
        if(value >= 0) {
            shown.push_back(value);
        }
    }
    std::printf("%d windows %s, %s: request to the first image of the page: ", windows,
                gap.count() == 0 ? "at once" : ("each " + std::to_string(gap.count()) + " ms after the one before").c_str(), path);
    if(!shown.empty()) {
        std::printf("median %.1f s, max %.1f s; ", bench::percentile(shown, 0.5), *std::max_element(shown.begin(), shown.end()));
    }
    std::printf("%zu of %d never shown in 60 s; pages opened again: %d\n  each, in the order asked (s): %s\n", seconds.size() - shown.size(),
                windows, pagesOpenedAgain(*host), each.c_str());
    stopHost(*host);
}

// The opening windows with the default binary and with the old path.
void openingWindowsOnBothPaths(const std::string& startPage, int burst, int inARow) {
    const std::pair<const char*, Environment> paths[] = {
        {"default (headless shell)", {{"WANDELCROFT_CHROMIUM", ""}}},
        {"old path (chromium, screencast, 1 process)", {{"WANDELCROFT_CHROMIUM", "/usr/lib/chromium/chromium"}}},
    };
    for(const auto& [name, environment] : paths) {
        if(burst > 0) {
            openingWindows(startPage, burst, std::chrono::milliseconds(0), name, environment);
        }
        if(inARow > 0) {
            openingWindows(startPage, inARow, std::chrono::milliseconds(100), name, environment);
        }
    }
}

// When an image of a watched window came, and whether it showed a new frame of its page.
struct ImageMoment {
    Clock::time_point at;
    bool newFrame;
};

// Takes the client's images as fast as they come until stopped.
void watchImages(Client& client, const std::atomic<bool>& stop, std::vector<ImageMoment>& moments) {
    std::string jpeg;
    while(!stop) {
        int frames = client.pageFrames();
        if(client.image(0, "", jpeg)) {
            moments.push_back({Clock::now(), client.pageFrames() > frames});
        }
    }
}

// "images/s (new page frames/s)" of the moments within [from, to).
std::string rateBetween(const std::vector<ImageMoment>& moments, Clock::time_point from, Clock::time_point to) {
    int images = 0;
    int frames = 0;
    for(const ImageMoment& moment : moments) {
        if(moment.at >= from && moment.at < to) {
            ++images;
            frames += moment.newFrame;
        }
    }
    double seconds = std::chrono::duration<double>(to - from).count();
    char text[48];
    std::snprintf(text, sizeof(text), "%.1f (%.1f)", images / seconds, frames / seconds);
    return text;
}

// Takes the client's images until one shows what is looked for or the time
// is up; whether one did.
bool takeImagesUntil(Client& client, Clock::duration limit, const std::function<bool(const std::string& jpeg)>& shows) {
    std::string jpeg;
    Clock::time_point end = Clock::now() + limit;
    while(Clock::now() < end) {
        if(client.image(0, "", jpeg) && shows(jpeg)) {
            return true;
        }
    }
    return false;
}

bool showsWhitePage(const std::string& jpeg) {
    ambertallow::test::RGBImage image = ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
    size_t offset = 3 * ((size_t)MarkerY * image.width + MarkerX);
    return offset + 2 < image.pixels.size() && image.pixels[offset] > 240 && image.pixels[offset + 1] > 240 && image.pixels[offset + 2] > 240;
}

// A process's peak resident memory in MiB, from /proc.
long peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for(std::string line; std::getline(status, line);) {
        if(line.rfind("VmHWM:", 0) == 0) {
            return std::atol(line.c_str() + 6) / 1024;
        }
    }
    return -1;
}

// The largest peak resident memory of the host's Chromium browser processes, in MiB.
long chromiumPeakResidentMiB(const e2e::HostProcess& host) {
    long largest = -1;
    for(pid_t chromium : processtable::childrenWith(host.pid(), "--remote-debugging-pipe")) {
        largest = std::max(largest, peakResidentMiB(chromium));
    }
    return largest;
}

// The first user's window animates; the second user's window, in the same
// Chromium process or (of two) in the other one, loads the flood page,
// presses on it, and after the time goes to a still page. The first window's
// images per second before the press, during the flood and after the second
// window left the page.
void floodBeside(const e2e::TestSite& site, const e2e::FloodPage& flood, int processes, const std::string& binary, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/#animate"), port, {{"WANDELCROFT_CHROMIUM_PROCESSES", std::to_string(processes)}}, binary);
    Client watched(port);
    Client flooding(port);
    int barHeight = waitForPage(watched);
    if(barHeight < 0 || waitForPage(flooding) < 0 || !flooding.navigate(site.url("/flood/" + std::string(flood.name))) ||
       !takeImagesUntil(flooding, std::chrono::seconds(60), showsWhitePage)) {
        std::fprintf(stderr, "%s: a page never appeared\n", flood.name);
        return;
    }
    watched.watchStrip(barHeight);
    std::atomic<bool> stop{false};
    std::vector<ImageMoment> moments;
    std::thread watcher(watchImages, std::ref(watched), std::cref(stop), std::ref(moments));
    auto never = [](const std::string&) { return false; };
    const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    Clock::time_point start = Clock::now();
    takeImagesUntil(flooding, phase, never);
    std::string jpeg;
    Clock::time_point pressed = Clock::now();
    flooding.image(1, pressAndRelease(MarkerX, MarkerY), jpeg);
    takeImagesUntil(flooding, phase, never);
    Clock::time_point left = Clock::now();
    bool leftInTime = flooding.navigate(site.url("/")) &&
                      takeImagesUntil(flooding, std::chrono::seconds(60), [](const std::string& image) { return Client::barHeight(image) > 0; });
    double leaving = std::chrono::duration<double>(Clock::now() - left).count();
    Clock::time_point after = Clock::now();
    takeImagesUntil(flooding, phase, never);
    stop = true;
    watcher.join();
    std::printf("%s flood, %s: the other window's images/s (new page frames/s): before %s, during %s, after leaving %s; "
                "leaving the page: %s%.1f s; peak RSS: host %ld MiB, Chromium's largest browser process %ld MiB\n", flood.name,
                processes == 1 ? "same Chromium process" : "other Chromium process",
                rateBetween(moments, start, pressed).c_str(), rateBetween(moments, pressed, left).c_str(),
                rateBetween(moments, after, Clock::now()).c_str(), leftInTime ? "" : "not shown after ", leaving,
                peakResidentMiB(host->pid()), chromiumPeakResidentMiB(*host));
    stopHost(*host);
}

// What the Chromium processes lost meanwhile, from the host's log and Chromium's.
std::string chromiumLosses(const e2e::HostProcess& host) {
    std::string log = host.chromiumLog();
    int gpuEnds = 0;
    for(size_t at = log.find("GPU process has crashed"); at != std::string::npos; at = log.find("GPU process has crashed", at + 1)) {
        ++gpuEnds;
    }
    return "GPU processes ended: " + std::to_string(gpuEnds) + ", Chromium ended: " + std::to_string(timesLogged(host, "Chromium has ended")) +
           ", renderers ended: " + std::to_string(timesLogged(host, "stopped responding; ending"));
}

// The page of the "handler" case: a press runs a 6 s handler, which then
// shows blue and asks the site for "/handled".
const char* const HandlerPath = "/flood/handler";
const std::string HandlerPage = e2e::floodPageHtml("const flood = () => { const end = Date.now() + 6000; while (Date.now() < end) {} "
                                                   "document.body.style.background = '#0000c8'; new Image().src = '/handled'; };");
constexpr int HandlerRuns = 5;

bool showsBluePage(const std::string& jpeg) {
    ambertallow::test::RGBImage image = ambertallow::test::decodeJPEG((const uint8_t*)jpeg.data(), jpeg.size());
    size_t offset = 3 * ((size_t)MarkerY * image.width + MarkerX);
    return offset + 2 < image.pixels.size() && image.pixels[offset] < 60 && image.pixels[offset + 1] < 60 && image.pixels[offset + 2] > 150;
}

// How many times the site has had the request ("GET /path").
size_t timesRequested(const e2e::TestSite& site, const std::string& request) {
    std::vector<std::string> requests = site.requests();
    return (size_t)std::count(requests.begin(), requests.end(), request);
}

// The first user's window animates; the second, in the same Chromium
// process, presses on the handler page once it has shown for 3 s without
// an image request (a press right after the page first shows can be lost),
// then polls its images every 20 ms until one shows blue. The seconds from
// the site getting "/handled" to that image, the other window's images/s
// meanwhile, and the frames the engine gave up.
void longHandlerBeside(const e2e::TestSite& site, const std::string& binary, int run) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/#animate"), port, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}, binary);
    Client watched(port);
    Client busy(port);
    int barHeight = waitForPage(watched);
    if(barHeight < 0 || waitForPage(busy) < 0 || !busy.navigate(site.url(HandlerPath)) ||
       !takeImagesUntil(busy, std::chrono::seconds(60), showsWhitePage)) {
        std::fprintf(stderr, "handler: a page never appeared\n");
        return;
    }
    watched.watchStrip(barHeight);
    std::atomic<bool> stop{false};
    std::vector<ImageMoment> moments;
    std::thread watcher(watchImages, std::ref(watched), std::cref(stop), std::ref(moments));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    size_t handledBefore = timesRequested(site, "GET /handled");
    std::string jpeg;
    busy.image(1, pressAndRelease(MarkerX, MarkerY), jpeg);
    std::optional<Clock::time_point> handledAt;
    bool shown = false;
    Clock::time_point start = Clock::now();
    while(!shown && Clock::now() - start < std::chrono::seconds(60)) {
        if(!handledAt && timesRequested(site, "GET /handled") > handledBefore) {
            handledAt = Clock::now();
        }
        shown = busy.image(1, "", jpeg) && showsBluePage(jpeg);
        if(!shown) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    Clock::time_point shownAt = Clock::now();
    stop = true;
    watcher.join();
    if(!handledAt && timesRequested(site, "GET /handled") > handledBefore) {
        handledAt = shownAt;
    }
    std::printf("handler, same Chromium process, run %d: ", run);
    if(!handledAt || !shown) {
        std::printf("%s within 60 s of the press\n", handledAt ? "no blue image" : "no /handled");
    } else {
        std::printf("/handled to the first blue image: %.2f s; the other window's images/s (new page frames/s) meanwhile: %s; "
                    "frames given up: %d; %s\n", std::chrono::duration<double>(shownAt - *handledAt).count(),
                    rateBetween(moments, *handledAt, shownAt).c_str(), timesLogged(*host, "did not answer a frame in time"),
                    chromiumLosses(*host).c_str());
    }
    stopHost(*host);
}

void longHandlers(const e2e::TestSite& site, const std::vector<std::string>& binaries) {
    for(int run = 1; run <= HandlerRuns; ++run) {
        for(const std::string& binary : binaries) {
            std::printf("%s\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str());
            std::fflush(stdout);
            try {
                longHandlerBeside(site, binary, run);
            } catch(const std::exception& e) {
                std::printf("handler: failed: %s\n", e.what());
            }
            std::fflush(stdout);
        }
    }
}

void floods(const e2e::TestSite& site, int argc, char** argv) {
    double seconds = argc > 2 ? std::atof(argv[2]) : 10.0;
    std::vector<const e2e::FloodPage*> chosen;
    std::vector<std::string> binaries;
    bool handler = false;
    for(int i = 3; i < argc; ++i) {
        if(argv[i] == std::string("handler")) {
            handler = true;
            continue;
        }
        auto page = std::find_if(e2e::floodPages().begin(), e2e::floodPages().end(), [&](const e2e::FloodPage& p) { return p.name == std::string(argv[i]); });
        if(page != e2e::floodPages().end()) {
            chosen.push_back(&*page);
        } else {
            binaries.push_back(argv[i]);
        }
    }
    if(chosen.empty() && !handler) {
        for(const e2e::FloodPage& page : e2e::floodPages()) {
            chosen.push_back(&page);
        }
    }
    if(binaries.empty()) {
        binaries.push_back("");
    }
    for(const e2e::FloodPage* flood : chosen) {
        for(int processes : {1, 2}) {
            for(const std::string& binary : binaries) {
                std::printf("%s\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str());
                std::fflush(stdout);
                try {
                    floodBeside(site, *flood, processes, binary, seconds);
                } catch(const std::exception& e) {
                    std::printf("%s flood: failed: %s\n", flood->name, e.what());
                }
                std::fflush(stdout);
            }
        }
    }
    if(handler) {
        longHandlers(site, binaries);
    }
}

// Answers without end on 127.0.0.1, as fast as the browser takes them:
// "/noise-*" binary bytes as text/plain (the browser takes them for a file by
// their first bytes), any other path an attachment.
class EndlessFiles {
public:
    EndlessFiles() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        auto* params = new Poco::Net::HTTPServerParams();
        params->setKeepAlive(false);
        params->setMaxThreads(16);
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_), socket_, params);
        server_->start();
    }
    ~EndlessFiles() {
        state_->stopping = true;
        server_->stopAll(true);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + path; }
    int64_t sent() const { return state_->sent; }

private:
    struct State {
        std::atomic<int64_t> sent{0};
        std::atomic<bool> stopping{false};
    };
    class Handler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit Handler(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            bool sniffed = request.getURI().rfind("/noise-", 0) == 0;
            response.setContentType(sniffed ? "text/plain" : "application/octet-stream");
            if(!sniffed) {
                response.set("Content-Disposition", "attachment; filename=\"endless.bin\"");
            }
            response.setChunkedTransferEncoding(true);
            std::string piece(1 << 16, '\0');
            for(size_t i = 0; i < piece.size(); ++i) {
                piece[i] = (char)(i * 7);
            }
            std::ostream& out = response.send();
            while(!state_->stopping && out.write(piece.data(), (std::streamsize)piece.size()).flush()) {
                state_->sent += (int64_t)piece.size();
            }
        }

    private:
        std::shared_ptr<State> state_;
    };
    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new Handler(state_); }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

// The bytes of the files in the folder and below, and those of its engine's download folders.
std::pair<int64_t, int64_t> temporaryBytes(const std::filesystem::path& folder) {
    int64_t all = 0;
    int64_t downloads = 0;
    std::error_code error;
    for(auto entry = std::filesystem::recursive_directory_iterator(folder, error); !error && entry != std::filesystem::recursive_directory_iterator();
        entry.increment(error)) {
        std::error_code ignored;
        if(entry->is_regular_file(ignored)) {
            int64_t size = (int64_t)entry->file_size(ignored);
            all += ignored ? 0 : size;
            downloads += !ignored && entry->path().parent_path().filename() == "downloads" ? size : 0;
        }
    }
    return {all, downloads};
}

// A window at a page of four hidden frames of endless answers that Chromium
// writes unasked: the peak bytes in the host's temporary folder (and in the
// engine's download folder) over the time, and what is left at its end.
void unheldDownloads(const e2e::TestSite& site, const EndlessFiles& files, const std::string& binary, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {}, binary);
    Client client(port);
    if(waitForPage(client) < 0 || !client.navigate(site.url("/downloads/noise"))) {
        std::fprintf(stderr, "the page never appeared\n");
        return;
    }
    int64_t sentBefore = files.sent();
    std::pair<int64_t, int64_t> peak = {0, 0};
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::pair<int64_t, int64_t> now = temporaryBytes(host->tempDir());
        peak = {std::max(peak.first, now.first), std::max(peak.second, now.second)};
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::pair<int64_t, int64_t> left = temporaryBytes(host->tempDir());
    std::printf("four endless downloads nobody accepts, %.0f s: peak %.1f MiB in the temporary folder (%.1f MiB of downloads), "
                "%.1f MiB left at the end (%.1f MiB of downloads), %.0f MiB sent by the server\n", seconds, peak.first / 1048576.0,
                peak.second / 1048576.0, left.first / 1048576.0, left.second / 1048576.0, (files.sent() - sentBefore) / 1048576.0);
    stopHost(*host);
}

// A window at a page of eight hidden frames of endless attachments (waiting
// for the user) goes to a page with one more: whether that one is offered
// or refused (the host's log says so).
void heldDownloadsOfAPageThatLeft(const e2e::TestSite& site, const std::string& binary) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {}, binary);
    Client client(port);
    if(waitForPage(client) < 0 || !client.navigate(site.url("/downloads/eight"))) {
        std::fprintf(stderr, "the page never appeared\n");
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    client.navigate(site.url("/downloads/one"));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    bool refused = host->output().find("refusing more") != std::string::npos;
    std::printf("a page that started eight downloads went to one with another: %s\n",
                refused ? "refused (eight still wait)" : "offered");
    stopHost(*host);
}

int64_t sentBy(const std::vector<std::unique_ptr<EndlessFiles>>& servers) {
    int64_t ret = 0;
    for(const auto& server : servers) {
        ret += server->sent();
    }
    return ret;
}

// The peak bytes of the engine's download folder while the time runs; the
// client fetches an image every second meanwhile, as its browser would, so
// that the plug-in keeps its connection.
int64_t peakDownloadBytes(const std::filesystem::path& tempDir, Client& client, double seconds) {
    int64_t peak = 0;
    Clock::time_point start = Clock::now();
    Clock::time_point nextImage = start;
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        peak = std::max(peak, temporaryBytes(tempDir).second);
        if(Clock::now() >= nextImage) {
            std::string jpeg;
            client.image(1, "", jpeg);
            nextImage += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peak;
}

// A window at a page that makes a hidden frame of an endless answer written
// unasked every 5 ms and removes each within 60 ms (Chromium begins a few of
// these downloads without telling), for the given time, then goes to another
// page: the peak of the engine's download folder meanwhile, and in the 10 s
// after the page left, the peak, what is left at the end and what the
// servers still sent.
void framesRemovedAsTheyDownload(const e2e::TestSite& site, const std::vector<std::unique_ptr<EndlessFiles>>& servers,
                                 const std::string& binary, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {}, binary);
    Client client(port);
    if(waitForPage(client) < 0 || !client.navigate(site.url("/downloads/removed"))) {
        std::fprintf(stderr, "the page never appeared\n");
        return;
    }
    int64_t peakWhileMade = peakDownloadBytes(host->tempDir(), client, seconds);
    if(!client.navigate(site.url("/downloads/one"))) {
        std::fprintf(stderr, "the page could not be left\n");
        return;
    }
    int64_t sentBefore = sentBy(servers);
    int64_t peakAfter = peakDownloadBytes(host->tempDir(), client, 10);
    std::printf("frames removed as their downloads begin, %.0f s: peak %.1f MiB of downloads; in the 10 s after the page left: "
                "peak %.1f MiB, %.1f MiB left at the end, %.0f MiB sent by the servers\n", seconds, peakWhileMade / 1048576.0,
                peakAfter / 1048576.0, temporaryBytes(host->tempDir()).second / 1048576.0, (sentBy(servers) - sentBefore) / 1048576.0);
    stopHost(*host);
}

void downloads(e2e::TestSite& site, int argc, char** argv) {
    double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    std::vector<std::string> binaries(argv + std::min(argc, 3), argv + argc);
    if(binaries.empty()) {
        binaries.push_back("");
    }
    // Two servers: Chromium opens at most six connections to one.
    EndlessFiles files;
    EndlessFiles otherFiles;
    std::string noise;
    std::string eight;
    for(int i = 0; i < 8; ++i) {
        std::string frame = "<iframe style=\"display:none\" src=\"";
        if(i < 4) {
            noise += frame + files.url("/noise-" + std::to_string(i)) + "\"></iframe>";
        }
        eight += frame + (i % 2 == 0 ? files : otherFiles).url("/file-" + std::to_string(i) + ".bin") + "\"></iframe>";
    }
    site.setPage("/downloads/noise", "<html><body>" + noise + "</body></html>");
    site.setPage("/downloads/eight", "<html><body>" + eight + "</body></html>");
    site.setPage("/downloads/one", "<html><body><iframe style=\"display:none\" src=\"" + files.url("/file-9.bin") + "\"></iframe></body></html>");
    // Five servers: Chromium opens at most six connections to one.
    std::vector<std::unique_ptr<EndlessFiles>> servers;
    std::string sites;
    for(int i = 0; i < 5; ++i) {
        servers.push_back(std::make_unique<EndlessFiles>());
        sites += "'" + servers.back()->url("/noise-") + "',";
    }
    site.setPage("/downloads/removed", "<html><body><script>const sites = [" + sites + "]; let n = 0;"
                                       "setInterval(() => { const f = document.createElement('iframe'); f.style.display = 'none';"
                                       "f.src = sites[n % 5] + n; const k = n++; document.body.appendChild(f);"
                                       "setTimeout(() => f.remove(), k % 60); }, 5);</script></body></html>");
    for(const std::string& binary : binaries) {
        std::printf("%s\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str());
        std::fflush(stdout);
        unheldDownloads(site, files, binary, seconds);
        std::printf("  ");
        heldDownloadsOfAPageThatLeft(site, binary);
        std::printf("  ");
        framesRemovedAsTheyDownload(site, servers, binary, seconds);
        std::fflush(stdout);
    }
}

// The CPU time that a process has used, in seconds (user and system, from /proc).
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if(close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // utime and stime are the 14th and 15th fields; the state is the 3rd.
    for(int i = 3; i < 14 && fields >> field; ++i) {
    }
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / (double)sysconf(_SC_CLK_TCK);
}

// One window loads the errors flood and presses on it; the largest size of
// Chromium's log within the time and at its end, and the host's CPU use.
void logUnderErrors(const e2e::TestSite& site, const std::string& binary, double seconds) {
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}, binary);
    Client flooding(port);
    if(waitForPage(flooding) < 0 || !flooding.navigate(site.url("/flood/errors")) ||
       !takeImagesUntil(flooding, std::chrono::seconds(60), showsWhitePage)) {
        std::fprintf(stderr, "the errors page never appeared\n");
        return;
    }
    std::string jpeg;
    flooding.image(1, pressAndRelease(MarkerX, MarkerY), jpeg);
    double cpuBefore = cpuSeconds(host->pid());
    std::atomic<bool> stop{false};
    std::atomic<uintmax_t> largest{0};
    std::thread sizes([&]() {
        while(!stop) {
            largest = std::max<uintmax_t>(largest, host->chromiumLogBytes());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    takeImagesUntil(flooding, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                    [](const std::string&) { return false; });
    stop = true;
    sizes.join();
    uintmax_t atEnd = host->chromiumLogBytes();
    double hostCore = (cpuSeconds(host->pid()) - cpuBefore) / seconds;
    std::printf("errors flood, %.0f s: Chromium's log on disk: largest %.1f MiB, at the end %.1f MiB; the host's CPU: %.0f %% of a core; "
                "peak RSS: host %ld MiB\n", seconds, (double)std::max<uintmax_t>(largest, atEnd) / (1 << 20), (double)atEnd / (1 << 20),
                100 * hostCore, peakResidentMiB(host->pid()));
    stopHost(*host);
}

void logs(const e2e::TestSite& site, int argc, char** argv) {
    double seconds = argc > 2 ? std::atof(argv[2]) : 15.0;
    std::vector<std::string> binaries(argv + std::min(argc, 3), argv + argc);
    if(binaries.empty()) {
        binaries.push_back("");
    }
    for(const std::string& binary : binaries) {
        std::printf("%s\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str());
        std::fflush(stdout);
        logUnderErrors(site, binary, seconds);
        std::fflush(stdout);
    }
}

}

// Pages whose renderer blocks: 7 s tasks 100 ms apart, each with a new
// colour (from 3 s after the load, so that the page shows white first); and
// a script that never ends, begun a second after the page first drew.
const char* const CyclingPath = "/blocked/cycling";
const char* const CyclingPage = R"HTML(<!DOCTYPE html>
<html><head><title>Cycling</title></head><body style="margin:0;background:#fff"><script>
let n = 0;
const cycle = () => { n++; document.body.style.background = n % 2 ? '#f80' : '#fff';
  const end = Date.now() + 7000; while (Date.now() < end) {} setTimeout(cycle, 100); };
setTimeout(cycle, 3000);
</script></body></html>)HTML";
const char* const HangingPath = "/blocked/hanging";
const char* const HangingPage = R"HTML(<!DOCTYPE html>
<html><head><title>Hanging</title></head><body style="margin:0;background:#fff"><script>
requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => {
  document.body.style.background = '#f80'; while (true) {} }, 1000)));
</script></body></html>)HTML";

// The longest time between two new page frames among the moments within [from, to), in seconds.
double longestGap(const std::vector<ImageMoment>& moments, Clock::time_point from, Clock::time_point to) {
    Clock::time_point last = from;
    double longest = 0;
    for(const ImageMoment& moment : moments) {
        if(moment.newFrame && moment.at >= from && moment.at < to) {
            longest = std::max(longest, std::chrono::duration<double>(moment.at - last).count());
            last = moment.at;
        }
    }
    return std::max(longest, std::chrono::duration<double>(to - last).count());
}

// The first new page frame at or after the time, in seconds from it; -1 for none.
double nextFrameAfter(const std::vector<ImageMoment>& moments, Clock::time_point from) {
    for(const ImageMoment& moment : moments) {
        if(moment.newFrame && moment.at >= from) {
            return std::chrono::duration<double>(moment.at - from).count();
        }
    }
    return -1;
}


// When the watched window last showed a new frame of its page, for the busy
// part of a case while the window is watched.
struct LastNewFrame {
    std::atomic<Clock::rep> at{Clock::now().time_since_epoch().count()};

    Clock::duration ago() const { return Clock::now().time_since_epoch() - Clock::duration(at.load()); }
};

// What a case prints of the watched window's moments, once they are all taken.
using Report = std::function<void(const std::vector<ImageMoment>& moments)>;

// Where the busy part's windows open: in the watched window's Chromium
// process (the host told to use one), or with the host's default spread of
// processes after still windows, one for each process that the earlier
// default gave but the watched window's (every hardware thread but two), so
// that under that default the next window shares the watched one's process.
enum class Placement { OneProcess, DefaultSpread };

const char* describe(Placement placement) {
    return placement == Placement::OneProcess ? "one process" : "default spread";
}

// The still windows that make the next window share the watched one's
// process under the earlier default spread.
std::vector<std::unique_ptr<Client>> openStillWindows(const e2e::TestSite& site, int port) {
    int earlierDefault = std::max(1, (int)std::thread::hardware_concurrency() - 2);
    std::vector<std::unique_ptr<Client>> windows;
    for(int i = 1; i < earlierDefault; ++i) {
        windows.push_back(std::make_unique<Client>(port));
        waitForPage(*windows.back());
        windows.back()->navigate(site.url("/"));
    }
    return windows;
}

// One animating window, watched, beside what the busy part does, placed as
// given, the host with the environment; then what the part reports of the
// watched window.
void besideTheWatchedWindow(const e2e::TestSite& site, const std::string& binary, Placement placement, const char* name,
                            const std::function<Report(int port, const LastNewFrame& lastNewFrame, const e2e::HostProcess& host)>& busyPart,
                            Environment environment = {}) {
    int port = e2e::freeLoopbackPort();
    if(placement == Placement::OneProcess) {
        environment.emplace_back("WANDELCROFT_CHROMIUM_PROCESSES", "1");
    }
    auto host = startHost(site.url("/#animate"), port, environment, binary);
    Client watched(port);
    int barHeight = waitForPage(watched);
    if(barHeight < 0) {
        std::printf("%s: the watched page never appeared\n", name);
        return;
    }
    std::vector<std::unique_ptr<Client>> stillWindows;
    if(placement == Placement::DefaultSpread) {
        stillWindows = openStillWindows(site, port);
    }
    watched.watchStrip(barHeight);
    std::atomic<bool> stop{false};
    std::vector<ImageMoment> moments;
    LastNewFrame lastNewFrame;
    std::thread watcher([&]() {
        std::string jpeg;
        while(!stop) {
            int frames = watched.pageFrames();
            if(watched.image(0, "", jpeg)) {
                moments.push_back({Clock::now(), watched.pageFrames() > frames});
                if(moments.back().newFrame) {
                    lastNewFrame.at = moments.back().at.time_since_epoch().count();
                }
            }
        }
    });
    std::printf("%s, %s: ", name, describe(placement));
    Report report;
    try {
        report = busyPart(port, lastNewFrame, *host);
    } catch(const std::exception& e) {
        std::printf("failed: %s; ", e.what());
    }
    stop = true;
    watcher.join();
    if(report) {
        report(moments);
    }
    std::printf("%s\n", chromiumLosses(*host).c_str());
    stopHost(*host);
}

// The cycling page in a second window for the time: the watched window's
// longest gap and new page frames/s.
void cyclingBeside(const e2e::TestSite& site, const std::string& binary, Placement placement, double seconds) {
    besideTheWatchedWindow(site, binary, placement, "cycling page beside", [&](int port, const LastNewFrame&, const e2e::HostProcess&) -> Report {
        Client busy(port);
        if(waitForPage(busy) < 0 || !busy.navigate(site.url(CyclingPath)) || !takeImagesUntil(busy, std::chrono::seconds(60), showsWhitePage)) {
            throw std::runtime_error("the cycling page never appeared");
        }
        Clock::time_point start = Clock::now();
        takeImagesUntil(busy, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)),
                        [](const std::string&) { return false; });
        Clock::time_point end = Clock::now();
        return [start, end](const std::vector<ImageMoment>& moments) {
            std::printf("the other window's longest gap %.1f s, images/s (new page frames/s) %s; ", longestGap(moments, start, end),
                        rateBetween(moments, start, end).c_str());
        };
    });
}

// A window of 4096x4096 whose page hangs, closed once the watched window has
// shown nothing new for 2 s (a frame of the hung page holds the process):
// the time from the close to the watched window's next new frame.
void hungWindowClosed(const e2e::TestSite& site, const std::string& binary, Placement placement) {
    besideTheWatchedWindow(site, binary, placement, "hung 4096x4096 window closed", [&](int port, const LastNewFrame& lastNewFrame, const e2e::HostProcess&) -> Report {
        Client hung(port, 4096, 4096);
        if(!hung.navigate(site.url(HangingPath)) || !takeImagesUntil(hung, std::chrono::seconds(120), showsWhitePage)) {
            throw std::runtime_error("the hanging page never appeared");
        }
        Clock::time_point shown = Clock::now();
        while(lastNewFrame.ago() < std::chrono::seconds(2) && Clock::now() - shown < std::chrono::seconds(50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Clock::duration held = lastNewFrame.ago();
        Clock::time_point closed = Clock::now();
        hung.close();
        std::this_thread::sleep_for(std::chrono::seconds(65));
        return [closed, held](const std::vector<ImageMoment>& moments) {
            std::printf("held %.1f s when closed; the other window's next new frame %.1f s after the close; ",
                        std::chrono::duration<double>(held).count(), nextFrameAfter(moments, closed));
        };
    });
}

// Windows opened all at once through the plug-in's first page, each shown,
// then closed all at once: the watched window's longest gap in each phase.
void windowBurst(const e2e::TestSite& site, const std::string& binary, Placement placement, int windows) {
    besideTheWatchedWindow(site, binary, placement, "burst of windows", [&](int port, const LastNewFrame&, const e2e::HostProcess&) -> Report {
        std::vector<std::unique_ptr<Client>> clients((size_t)windows);
        auto eachAtOnce = [&](const std::function<void(size_t)>& part) {
            std::vector<std::thread> threads;
            for(size_t i = 0; i < clients.size(); ++i) {
                threads.emplace_back(part, i);
            }
            for(std::thread& thread : threads) {
                thread.join();
            }
        };
        // A window that the plug-in's first page does not give is refused.
        std::atomic<int> refused{0};
        Clock::time_point opening = Clock::now();
        eachAtOnce([&](size_t i) {
            try {
                auto client = std::make_unique<Client>(port);
                waitForPage(*client);
                clients[i] = std::move(client);
            } catch(const std::exception&) {
                ++refused;
            }
        });
        Clock::time_point closing = Clock::now();
        eachAtOnce([&](size_t i) {
            if(clients[i]) {
                clients[i]->close();
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(5));
        Clock::time_point end = Clock::now();
        return [=, refused = refused.load()](const std::vector<ImageMoment>& moments) {
            std::printf("%d windows (%d refused): the other window's longest gap while they opened (%.1f s) %.1f s, while they closed %.1f s; ",
                        windows, refused, std::chrono::duration<double>(closing - opening).count(), longestGap(moments, opening, closing),
                        longestGap(moments, closing, end));
        };
    });
}

// What the hung page's user does once it hangs: reloads it, clicks it, types
// the address of its site's silent "/never-answers" (3 s into the hang),
// goes back in its history, or nothing.
enum class HungPageAction { Reload, Click, TypeSilentAddress, Back, None };

const char* describe(HungPageAction action) {
    switch(action) {
    case HungPageAction::Reload: return "reloaded";
    case HungPageAction::Click: return "clicked";
    case HungPageAction::TypeSilentAddress: return "a silent server's address typed";
    case HungPageAction::Back: return "sent back";
    case HungPageAction::None: return "nobody acting";
    }
    return "";
}

// A page of the window below a control bar of the height shows the colour (0xRRGGBB, give or take).
bool pageShows(const std::string& jpeg, int barHeight, uint32_t colour) {
    uint32_t seen = colourAt(jpeg, MarkerX, barHeight + MarkerY);
    for(int shift : {0, 8, 16}) {
        if(std::abs((int)((seen >> shift) & 0xFF) - (int)((colour >> shift) & 0xFF)) > 40) {
            return false;
        }
    }
    return true;
}

// The control bar's height, read from a window of the start page (the bench
// page) opened for it and closed.
int probedBarHeight(int port) {
    Client probe(port);
    int barHeight = waitForPage(probe);
    probe.close();
    if(barHeight < 0) {
        throw std::runtime_error("the probe's page never appeared");
    }
    return barHeight;
}

// A site of its own, which has heard of no earlier page's hang: the bench
// page at "/", the hung page at "/hung", and a path that never answers.
void serveHungPage(e2e::TestSite& site, const e2e::HungPage& page) {
    site.setPage("/", BenchPage);
    site.setPage("/hung", e2e::hungPageHtml(page.script));
    site.setPage("/hanging", "");
    site.setUnanswered("/never-answers");
}

// Takes the window's images until the site has had each request (an empty
// one counts as had); throws after 60 s.
void takeImagesUntilRequested(Client& client, const e2e::TestSite& site, const std::vector<std::string>& requests, const char* failure) {
    Clock::time_point asked = Clock::now();
    std::string jpeg;
    while(!std::all_of(requests.begin(), requests.end(), [&](const std::string& request) { return request.empty() || site.received(request); })) {
        if(Clock::now() - asked > std::chrono::seconds(60)) {
            throw std::runtime_error(failure);
        }
        client.image(1, "", jpeg);
    }
}

// Has the window load the site's hung page, waits until it shows (blue) and
// until it hangs (its user's click on it starts that where the page waits
// for one); then the site's "/hung" is a green page, which a reload that
// goes through shows. The moment of the hang.
Clock::time_point hangIn(Client& hung, e2e::TestSite& site, const e2e::HungPage& page, int barHeight) {
    if(!hung.navigate(site.url("/hung")) || !hung.loadPage() ||
       !takeImagesUntil(hung, std::chrono::seconds(60), [&](const std::string& image) { return pageShows(image, barHeight, 0x0088FF); })) {
        throw std::runtime_error("the hung page never appeared");
    }
    if(page.hangsOnClick) {
        std::string jpeg;
        hung.image(1, pressAndRelease(MarkerX, barHeight + MarkerY), jpeg);
    }
    takeImagesUntilRequested(hung, site, {"GET /hanging", page.alsoRequested}, "the page never began to hang");
    Clock::time_point hanging = Clock::now();
    site.setPage("/hung", "<html><body style='margin:0;background:#00c800'></body></html>");
    return hanging;
}

// The user's action on the hung window (nothing for None).
void act(Client& hung, HungPageAction action, const e2e::TestSite& site, int barHeight) {
    std::string jpeg;
    switch(action) {
    case HungPageAction::Reload: hung.loadPage(); break;
    case HungPageAction::Click: hung.image(1, pressAndRelease(MarkerX, barHeight + MarkerY), jpeg); break;
    case HungPageAction::TypeSilentAddress: hung.navigate(site.url("/never-answers")); break;
    case HungPageAction::Back: hung.goBack(); break;
    case HungPageAction::None: break;
    }
}

// A hung page beside the watched window in its process, with the host's
// default hung time or the one given: the time from its user's action (with
// nobody acting, from the hang) to its error (white) or, reloaded, its page
// anew (green); the watched window's longest gap from the hang to 5 s after that.
void hungPageBeside(const std::string& binary, const e2e::HungPage& page, HungPageAction action, int hungSeconds = 0) {
    std::string name = std::string("hung page ") + page.name + ", " + describe(action);
    Environment environment;
    if(hungSeconds > 0) {
        name += ", hung time " + std::to_string(hungSeconds) + " s";
        environment.emplace_back("WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(hungSeconds));
    }
    e2e::TestSite site;
    serveHungPage(site, page);
    besideTheWatchedWindow(site, binary, Placement::OneProcess, name.c_str(), [&](int port, const LastNewFrame&, const e2e::HostProcess&) -> Report {
        int barHeight = probedBarHeight(port);
        Client hung(port);
        const Clock::time_point hanging = hangIn(hung, site, page, barHeight);
        if(action == HungPageAction::TypeSilentAddress) {
            std::this_thread::sleep_until(hanging + std::chrono::seconds(3));
        }
        Clock::time_point acted = action == HungPageAction::None ? hanging : Clock::now();
        act(hung, action, site, barHeight);
        bool ended = takeImagesUntil(hung, std::chrono::seconds(180), [&](const std::string& image) {
            return pageShows(image, barHeight, 0xFFFFFF) || pageShows(image, barHeight, 0x00C800);
        });
        Clock::time_point shown = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        Clock::time_point end = Clock::now();
        return [=](const std::vector<ImageMoment>& moments) {
            const char* since = action == HungPageAction::None ? "the hang" : "the action";
            if(ended) {
                std::printf("error or page anew %.1f s after %s; ", std::chrono::duration<double>(shown - acted).count(), since);
            } else {
                std::printf("nothing shown within 180 s of %s; ", since);
            }
            std::printf("the other window's longest gap %.1f s; ", longestGap(moments, hanging, end));
        };
    }, environment);
}

// Every hung page (or those named) with each action (or the one named).
void hungPages(int argc, char** argv) {
    std::vector<const e2e::HungPage*> pages;
    std::vector<HungPageAction> actions;
    std::vector<std::string> binaries;
    for(int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        auto page = std::find_if(std::begin(e2e::HungPages), std::end(e2e::HungPages), [&](const e2e::HungPage& p) { return word == p.name; });
        if(page != std::end(e2e::HungPages)) {
            pages.push_back(&*page);
        } else if(word == "reload" || word == "click") {
            actions.push_back(word == "reload" ? HungPageAction::Reload : HungPageAction::Click);
        } else {
            binaries.push_back(word);
        }
    }
    if(pages.empty()) {
        for(const e2e::HungPage& page : e2e::HungPages) {
            pages.push_back(&page);
        }
    }
    if(actions.empty()) {
        actions = {HungPageAction::Reload, HungPageAction::Click};
    }
    if(binaries.empty()) {
        binaries.push_back(WANDELCROFT_BINARY);
    }
    std::printf("load average %s\n", bench::loadAverage().c_str());
    for(const std::string& binary : binaries) {
        std::printf("%s\n", binary.c_str());
        for(const e2e::HungPage* page : pages) {
            for(HungPageAction action : actions) {
                hungPageBeside(binary, *page, action);
                std::fflush(stdout);
            }
        }
    }
    std::printf("load average %s\n", bench::loadAverage().c_str());
}


// Pages of the watched window's process that hang at once, or each the
// seconds given after the one before, with a hung time of 10 s (each page,
// told to go, changes its colour and never yields): at once, the first and
// last time from the hang to a page's error (white); apart, each page's time
// from its own hang (its report to its site) to its error; and the watched
// window's longest gap from the first hang until the last error.
void hungTogether(const std::string& binary, int pages, int apartSeconds = 0) {
    std::string name = std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                       (apartSeconds > 0 ? " hung " + std::to_string(apartSeconds) + " s apart" : std::string(" hung at once")) + ", hung time 10 s";
    // A site of its own, whose pages have not been told to go yet.
    e2e::TestSite site;
    site.setPage("/", BenchPage);
    for(int i = 0; i < pages; ++i) {
        site.setPage("/waiting/" + std::to_string(i), e2e::hungPageHtml(e2e::waitingScript("/go/" + std::to_string(i))));
    }
    site.setPage("/hanging", "");
    besideTheWatchedWindow(site, binary, Placement::OneProcess, name.c_str(), [&](int port, const LastNewFrame&, const e2e::HostProcess& host) -> Report {
        int barHeight = probedBarHeight(port);
        std::vector<std::unique_ptr<Client>> hung;
        for(int i = 0; i < pages; ++i) {
            hung.push_back(std::make_unique<Client>(port));
            if(!hung.back()->navigate(site.url("/waiting/" + std::to_string(i))) || !hung.back()->loadPage()) {
                throw std::runtime_error("a window did not take the page");
            }
        }
        for(auto& client : hung) {
            if(!takeImagesUntil(*client, std::chrono::seconds(60), [&](const std::string& image) { return pageShows(image, barHeight, 0x0088FF); })) {
                throw std::runtime_error("a hung page never appeared");
            }
        }
        const Clock::time_point hang = Clock::now();
        auto hanging = [&]() { return timesRequested(site, "GET /hanging"); };
        auto endings = [&]() { return (size_t)timesLogged(host, e2e::EndingAPage); };
        // The pages hang in the order told, apart: the n-th report is the n-th page's.
        std::vector<Clock::time_point> hangs;
        // When the host said it ended a page, in order: the n-th end is taken for the n-th hang's.
        std::vector<Clock::time_point> ends;
        std::vector<std::optional<Clock::time_point>> errors((size_t)pages);
        int told = 0;
        std::string jpeg;
        while(std::any_of(errors.begin(), errors.end(), [](const auto& at) { return !at; }) && Clock::now() - hang < std::chrono::seconds(300)) {
            while(told < pages && Clock::now() >= hang + std::chrono::seconds(told * apartSeconds)) {
                site.setPage("/go/" + std::to_string(told++), "go");
            }
            for(size_t reports = hanging(); hangs.size() < reports;) {
                hangs.push_back(Clock::now());
            }
            for(size_t ended = endings(); ends.size() < ended;) {
                ends.push_back(Clock::now());
            }
            for(size_t i = 0; i < hung.size(); ++i) {
                if(!errors[i] && (int)i < told && hung[i]->image(1, "", jpeg) && pageShows(jpeg, barHeight, 0xFFFFFF)) {
                    errors[i] = Clock::now();
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        Clock::time_point allEnded = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return [=](const std::vector<ImageMoment>& moments) {
            std::vector<double> fromHang;
            for(const auto& at : errors) {
                if(at) {
                    fromHang.push_back(std::chrono::duration<double>(*at - hang).count());
                }
            }
            if(fromHang.empty()) {
                std::printf("no error within 300 s of the hang; ");
            } else if(apartSeconds == 0) {
                auto [first, last] = std::minmax_element(fromHang.begin(), fromHang.end());
                std::printf("%zu of %d errors, %.1f s to %.1f s after the hang; ", fromHang.size(), pages, *first, *last);
            } else {
                std::printf("from each page's hang to its error:");
                for(size_t i = 0; i < errors.size(); ++i) {
                    if(!errors[i] || i >= hangs.size()) {
                        std::printf(" none");
                    } else {
                        std::printf(" %.1f s", std::chrono::duration<double>(*errors[i] - hangs[i]).count());
                    }
                }
                std::printf("; from each hang to an end:");
                for(size_t i = 0; i < hangs.size() && i < ends.size(); ++i) {
                    std::printf(" %.1f s", std::chrono::duration<double>(ends[i] - hangs[i]).count());
                }
                std::printf("; ");
            }
            std::printf("the other window's longest gap %.1f s; ", longestGap(moments, hang, allEnded));
        };
    }, {{"WANDELCROFT_PAGE_HUNG_SECONDS", "10"}});
}

// The frame scheduler's line as it ends a page whose frame has gone unanswered
// too long, just before the host's ending line.
const char* const FrameBoundEnding = "A page's frame is still unanswered; ending the page";

// What a window whose page the host may end can show next, by its colour at the marker.
struct Outcome {
    uint32_t colour;
    const char* what;
};

const Outcome ErrorShown = {0xFFFFFF, "the error"};

// From a moment on: when the host first logged ending a page, and which
// part ended it (its renderer watch, or the frame scheduler's bound), and
// when the window first showed one of the outcomes.
class EndingWatch {
public:
    EndingWatch(const e2e::HostProcess& host, int barHeight, std::vector<Outcome> outcomes, Clock::time_point since)
        : host_(&host), barHeight_(barHeight), outcomes_(std::move(outcomes)), since_(since) {}

    void noteLog() {
        if(endedBy_) {
            return;
        }
        std::string output = host_->output();
        if(output.find(e2e::EndingAPage) != std::string::npos) {
            endedBy_ = output.find(FrameBoundEnding) != std::string::npos ? "by the frame scheduler's bound" : "by its renderer watch";
            endedAt_ = secondsSince_();
        }
    }

    // Takes note of the window's newest image.
    void noteImage(const std::string& jpeg) {
        for(const Outcome& outcome : outcomes_) {
            if(!shown_ && pageShows(jpeg, barHeight_, outcome.colour)) {
                shown_ = outcome.what;
                shownAt_ = secondsSince_();
            }
        }
    }

    bool endedAndShown() const { return endedBy_ && shown_; }

    // When the page was ended and what showed, after the moment (named
    // "since"), or that it did not come within the seconds.
    void print(const char* since, double withinSeconds) const {
        if(endedBy_) {
            std::printf("the host's ending line %.1f s after %s (%s); ", endedAt_, since, endedBy_);
        } else {
            std::printf("no ending line in %.0f s of %s; ", withinSeconds, since);
        }
        if(shown_) {
            std::printf("%s shown %.1f s after %s; ", shown_, shownAt_, since);
        } else {
            std::string awaited;
            for(const Outcome& outcome : outcomes_) {
                awaited += (awaited.empty() ? "" : " or ") + std::string(outcome.what);
            }
            std::printf("%s not shown in %.0f s; ", awaited.c_str(), withinSeconds);
        }
    }

private:
    double secondsSince_() const { return std::chrono::duration<double>(Clock::now() - since_).count(); }

    const e2e::HostProcess* host_;
    int barHeight_;
    std::vector<Outcome> outcomes_;
    Clock::time_point since_;
    const char* endedBy_ = nullptr;
    double endedAt_ = 0;
    const char* shown_ = nullptr;
    double shownAt_ = 0;
};

// How long a reloaded hung page is watched, from its user's first reload.
constexpr int ReloadedWatchSeconds = 90;

// A hung page alone in its Chromium (the host's default spread), with a hung
// time of 10 s: its user reloads it 3 s into the hang and does each further
// action 2 s after the one before, its images taken all the while as the
// user's browser does. The time from the first reload to the host's ending
// the page, and to what its window shows next: the error, the page anew (a
// reload gone through) or, after Back, the page before (the bench page's
// black marker).
void hungPageReloaded(const std::string& binary, const e2e::HungPage& page, const char* actionsName, const std::vector<HungPageAction>& actions) {
    e2e::TestSite site;
    serveHungPage(site, page);
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {{"WANDELCROFT_PAGE_HUNG_SECONDS", "10"}}, binary);
    std::printf("hung page %s, %s, alone in its Chromium, hung time 10 s: ", page.name, actionsName);
    try {
        Client hung(port);
        int barHeight = waitForPage(hung);
        if(barHeight < 0) {
            throw std::runtime_error("the start page never appeared");
        }
        const Clock::time_point firstAction = hangIn(hung, site, page, barHeight) + std::chrono::seconds(3);
        EndingWatch watch(*host, barHeight, {ErrorShown, {0x00C800, "the page anew"}, {0x000000, "the page before"}}, firstAction);
        size_t done = 0;
        std::string jpeg;
        while(Clock::now() < firstAction + std::chrono::seconds(ReloadedWatchSeconds) && !(done == actions.size() && watch.endedAndShown())) {
            if(done < actions.size() && Clock::now() >= firstAction + std::chrono::seconds(2 * done)) {
                act(hung, actions[done++], site, barHeight);
            }
            if(hung.image(1, "", jpeg) && done > 0) {
                watch.noteImage(jpeg);
            }
            watch.noteLog();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        watch.print("the first reload", ReloadedWatchSeconds);
    } catch(const std::exception& e) {
        std::printf("failed: %s; ", e.what());
    }
    std::printf("%s\n", chromiumLosses(*host).c_str());
    stopHost(*host);
}

// A page that animates and, from 3 s after it drew, runs script tasks of
// 7.5 s, 2.8 s apart, each told to its site ("/busy") as it begins.
const std::string LongTasksPage = e2e::hungPageHtml(
    "const animate = () => { document.body.style.background = 'hsl(' + Date.now() / 10 % 360 + ',80%,50%)'; requestAnimationFrame(animate); };\n"
    "const task = () => { const report = new XMLHttpRequest(); report.open('GET', '/busy', false); report.send();\n"
    "  const end = Date.now() + 7500; while (Date.now() < end) {} setTimeout(task, 2800); };\n"
    "onceDrawn(() => { requestAnimationFrame(animate); task(); });");

// The long tasks page beside the watched window in its process, with a hung
// time of 10 s, its user clicking it every 3 s from its first task on, for
// the seconds: whether and when the host ended it (from its first task), and
// the watched window's longest gap over the time.
void longTasksClicked(const std::string& binary, double seconds) {
    char name[96];
    std::snprintf(name, sizeof(name), "page of 7.5 s tasks 2.8 s apart, clicked every 3 s for %.0f s, hung time 10 s", seconds);
    e2e::TestSite site;
    site.setPage("/", BenchPage);
    site.setPage("/long-tasks", LongTasksPage);
    site.setPage("/busy", "");
    besideTheWatchedWindow(site, binary, Placement::OneProcess, name, [&](int port, const LastNewFrame&, const e2e::HostProcess& host) -> Report {
        int barHeight = probedBarHeight(port);
        Client busy(port);
        if(!busy.navigate(site.url("/long-tasks")) || !busy.loadPage() ||
           !takeImagesUntil(busy, std::chrono::seconds(60), [&](const std::string& image) { return pageShows(image, barHeight, 0x0088FF); })) {
            throw std::runtime_error("the long tasks page never appeared");
        }
        takeImagesUntilRequested(busy, site, {"GET /busy"}, "the page never began a task");
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        EndingWatch watch(host, barHeight, {ErrorShown}, start);
        const std::string click = pressAndRelease(MarkerX, barHeight + MarkerY);
        Clock::time_point nextClick = start + std::chrono::seconds(3);
        std::string jpeg;
        while(Clock::now() < end) {
            bool clicking = Clock::now() >= nextClick;
            if(busy.image(1, clicking ? click : "", jpeg)) {
                watch.noteImage(jpeg);
            }
            watch.noteLog();
            nextClick += std::chrono::seconds(clicking ? 3 : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        size_t tasks = timesRequested(site, "GET /busy");
        return [=](const std::vector<ImageMoment>& moments) {
            std::printf("%zu tasks begun; ", tasks);
            watch.print("the first task", seconds);
            std::printf("the other window's longest gap %.1f s; ", longestGap(moments, start, end));
        };
    }, {{"WANDELCROFT_PAGE_HUNG_SECONDS", "10"}});
}

// An idle page, alone, with the default hung time, whose user types the
// address of a server that answers after 120 s: whether the page is ended,
// and when the answer shows.
void slowAnswer(const std::string& binary) {
    e2e::TestSite site;
    site.setPage("/", BenchPage);
    e2e::LateServer server(std::chrono::seconds(120), "<html><body style='margin:0;background:#8000c0'></body></html>", "text/html");
    int port = e2e::freeLoopbackPort();
    auto host = startHost(site.url("/"), port, {}, binary);
    Client client(port);
    int barHeight = waitForPage(client);
    std::printf("slow answer (120 s), default hung time: ");
    if(barHeight < 0) {
        std::printf("the page never appeared\n");
        stopHost(*host);
        return;
    }
    Clock::time_point typed = Clock::now();
    if(!client.navigate(server.url("/late")) || !client.loadPage()) {
        std::printf("the window did not take the address\n");
        stopHost(*host);
        return;
    }
    std::string jpeg;
    std::optional<double> endedAt;
    std::optional<double> errorAt;
    std::optional<double> shownAt;
    while(!shownAt && !errorAt && Clock::now() - typed < std::chrono::seconds(240)) {
        if(client.image(0, "", jpeg)) {
            double at = std::chrono::duration<double>(Clock::now() - typed).count();
            if(pageShows(jpeg, barHeight, 0x8000C0)) {
                shownAt = at;
            } else if(pageShows(jpeg, barHeight, 0xFFFFFF)) {
                errorAt = at;
            }
        }
        if(!endedAt && host->output().find(e2e::EndingAPage) != std::string::npos) {
            endedAt = std::chrono::duration<double>(Clock::now() - typed).count();
        }
    }
    if(endedAt) {
        std::printf("ended %.1f s after typing; ", *endedAt);
    } else {
        std::printf("not ended; ");
    }
    if(shownAt) {
        std::printf("the answer shown %.1f s after typing\n", *shownAt);
    } else if(errorAt) {
        std::printf("the error shown %.1f s after typing\n", *errorAt);
    } else {
        std::printf("nothing shown within 240 s\n");
    }
    stopHost(*host);
}

// The numbers among the words after the case's name, and the programs (the
// built one when none is named).
std::pair<std::vector<int>, std::vector<std::string>> numbersAndBinaries(int argc, char** argv) {
    std::vector<int> numbers;
    std::vector<std::string> binaries;
    for(int i = 2; i < argc; ++i) {
        int number = std::atoi(argv[i]);
        if(number > 0) {
            numbers.push_back(number);
        } else {
            binaries.push_back(argv[i]);
        }
    }
    if(binaries.empty()) {
        binaries.push_back(WANDELCROFT_BINARY);
    }
    return {numbers, binaries};
}

// One row of a case with the program, headed by the program and the load.
void row(const std::string& binary, const std::function<void()>& run) {
    std::printf("%s (load %s)\n  ", binary.c_str(), bench::loadAverage().c_str());
    std::fflush(stdout);
    run();
    std::fflush(stdout);
}

// Each number of pages hung at once (or those given).
void hungTogetherRows(int argc, char** argv) {
    auto [counts, binaries] = numbersAndBinaries(argc, argv);
    if(counts.empty()) {
        counts = {1, 3, 10};
    }
    for(const std::string& binary : binaries) {
        for(int count : counts) {
            row(binary, [&, count = count]() { hungTogether(binary, count); });
        }
    }
}

// Pages of one process hanging the seconds apart (default 3 pages, 5 s apart).
void hungApartRows(int argc, char** argv) {
    auto [numbers, binaries] = numbersAndBinaries(argc, argv);
    int pages = numbers.size() > 0 ? numbers[0] : 3;
    int apartSeconds = numbers.size() > 1 ? numbers[1] : 5;
    for(const std::string& binary : binaries) {
        row(binary, [&]() { hungTogether(binary, pages, apartSeconds); });
    }
}

// A case's rows named among the words after its name (all of them when none
// is), in the case's order, and the other words: the programs (the built one
// when none is named).
template <typename Row>
std::pair<std::vector<const Row*>, std::vector<std::string>> chosenRowsAndBinaries(int argc, char** argv, const std::vector<Row>& rows) {
    std::vector<std::string> named;
    std::vector<std::string> binaries;
    for(int i = 2; i < argc; ++i) {
        bool isRow = std::any_of(rows.begin(), rows.end(), [&](const Row& row) { return row.name == std::string(argv[i]); });
        (isRow ? named : binaries).push_back(argv[i]);
    }
    if(binaries.empty()) {
        binaries.push_back(WANDELCROFT_BINARY);
    }
    std::vector<const Row*> chosen;
    for(const Row& row : rows) {
        if(named.empty() || std::find(named.begin(), named.end(), row.name) != named.end()) {
            chosen.push_back(&row);
        }
    }
    return {chosen, binaries};
}

struct SilentServerRow {
    const char* name;
    const e2e::HungPage* page;
    HungPageAction action;
};

// A hung page whose main frame goes to a server that never answers, with a
// hung time of 10 s: "typed", its user types the address 3 s into the hang
// (a page that changes its colour and loops); "own", the page goes there
// itself just before it loops, and nobody acts. Default both.
void hungSilentServers(int argc, char** argv) {
    const std::vector<SilentServerRow> rows = {
        {"typed", &e2e::HungPages[0], HungPageAction::TypeSilentAddress},
        {"own", &e2e::GoesToASilentServerAndHangs, HungPageAction::None},
    };
    auto [chosen, binaries] = chosenRowsAndBinaries(argc, argv, rows);
    for(const SilentServerRow* chosenRow : chosen) {
        for(const std::string& binary : binaries) {
            row(binary, [&]() { hungPageBeside(binary, *chosenRow->page, chosenRow->action, 10); });
        }
    }
}

struct ReloadedRow {
    const char* name;
    const char* described;
    std::vector<HungPageAction> actions;
};

// A page that changes its colour and loops, alone in its Chromium, reloaded
// by its user 3 s into the hang: "reload", once; "reload-reload", again 2 s
// later; "reload-back", then Back 2 s later (to the page before it in the
// window). Default all three.
void hungReloadedRows(int argc, char** argv) {
    const std::vector<ReloadedRow> rows = {
        {"reload", "reloaded once", {HungPageAction::Reload}},
        {"reload-reload", "reloaded, and again 2 s later", {HungPageAction::Reload, HungPageAction::Reload}},
        {"reload-back", "reloaded, and Back 2 s later", {HungPageAction::Reload, HungPageAction::Back}},
    };
    auto [chosen, binaries] = chosenRowsAndBinaries(argc, argv, rows);
    for(const ReloadedRow* chosenRow : chosen) {
        for(const std::string& binary : binaries) {
            row(binary, [&]() { hungPageReloaded(binary, e2e::HungPages[0], chosenRow->described, chosenRow->actions); });
        }
    }
}

// The long tasks page clicked for the seconds (default 60).
void longTasksRows(int argc, char** argv) {
    auto [numbers, binaries] = numbersAndBinaries(argc, argv);
    double seconds = numbers.empty() ? 60 : numbers[0];
    for(const std::string& binary : binaries) {
        row(binary, [&]() { longTasksClicked(binary, seconds); });
    }
}

void slowAnswers(int argc, char** argv) {
    std::vector<std::string> binaries(argv + std::min(argc, 2), argv + argc);
    if(binaries.empty()) {
        binaries.push_back(WANDELCROFT_BINARY);
    }
    for(const std::string& binary : binaries) {
        row(binary, [&]() { slowAnswer(binary); });
    }
}

void blockedRenderers(const e2e::TestSite& site, int argc, char** argv) {
    double seconds = argc > 2 ? std::atof(argv[2]) : 40.0;
    using Case = std::function<void(const std::string&, Placement)>;
    const std::vector<std::pair<std::string, Case>> cases = {
        {"cycling", [&](const std::string& binary, Placement placement) { cyclingBeside(site, binary, placement, seconds); }},
        {"hung", [&](const std::string& binary, Placement placement) { hungWindowClosed(site, binary, placement); }},
        {"burst", [&](const std::string& binary, Placement placement) { windowBurst(site, binary, placement, 30); }},
    };
    const std::vector<std::pair<std::string, Placement>> placements = {{"one", Placement::OneProcess}, {"spread", Placement::DefaultSpread}};
    std::vector<std::string> chosen;
    std::vector<Placement> chosenPlacements;
    std::vector<std::string> binaries;
    for(int i = 3; i < argc; ++i) {
        auto placement = std::find_if(placements.begin(), placements.end(), [&](const auto& entry) { return entry.first == argv[i]; });
        bool isCase = std::any_of(cases.begin(), cases.end(), [&](const auto& entry) { return entry.first == argv[i]; });
        if(placement != placements.end()) {
            chosenPlacements.push_back(placement->second);
        } else {
            (isCase ? chosen : binaries).push_back(argv[i]);
        }
    }
    if(binaries.empty()) {
        binaries.push_back("");
    }
    if(chosenPlacements.empty()) {
        chosenPlacements = {Placement::OneProcess, Placement::DefaultSpread};
    }
    for(const auto& [name, run] : cases) {
        if(!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) {
            continue;
        }
        for(Placement placement : chosenPlacements) {
            for(const std::string& binary : binaries) {
                std::printf("%s (load %s)\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str(), bench::loadAverage().c_str());
                std::fflush(stdout);
                run(binary, placement);
                std::fflush(stdout);
            }
        }
    }
}

int main(int argc, char** argv) {
    e2e::TestSite site;
    site.setPage("/", BenchPage);
    for(const e2e::FloodPage& flood : e2e::floodPages()) {
        site.setPage("/flood/" + std::string(flood.name), flood.html);
    }
    site.setPage(HandlerPath, HandlerPage);
    site.setPage(CyclingPath, CyclingPage);
    site.setPage(HangingPath, HangingPage);
    using Case = std::function<void(int argc, char** argv)>;
    const std::vector<std::pair<std::string, Case>> namedCases = {
        {"blocked", [&](int count, char** words) { blockedRenderers(site, count, words); }},
        {"hung", hungPages},
        {"hung-together", hungTogetherRows},
        {"hung-apart", hungApartRows},
        {"hung-silent-server", hungSilentServers},
        {"hung-reload-twice", hungReloadedRows},
        {"long-tasks-clicked", longTasksRows},
        {"slow-answer", slowAnswers},
        {"flood", [&](int count, char** words) { floods(site, count, words); }},
        {"downloads", [&](int count, char** words) { downloads(site, count, words); }},
        {"log", [&](int count, char** words) { logs(site, count, words); }},
    };
    for(const auto& [name, run] : namedCases) {
        if(argc > 1 && name == argv[1]) {
            // A connection that the host closes fails its request instead of ending the program.
            signal(SIGPIPE, SIG_IGN);
            run(argc, argv);
            return 0;
        }
    }
    if(argc > 1 && std::string(argv[1]) == "opening") {
        openingWindowsOnBothPaths(site.url("/#animate"), argc > 2 ? std::atoi(argv[2]) : 32, argc > 3 ? std::atoi(argv[3]) : 10);
        return 0;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    int clicks = argc > 2 ? std::atoi(argv[2]) : 30;
    int clients = argc > 3 ? std::atoi(argv[3]) : 5;
    int crowd = argc > 4 ? std::atoi(argv[4]) : 32;
    int burst = argc > 5 ? std::atoi(argv[5]) : 32;
    int inARow = argc > 6 ? std::atoi(argv[6]) : 10;
    roundTrips(site.url("/#animate"), seconds);
    clickLatency(site.url("/"), clicks);
    if(clients > 0) {
        animatingWindows(site.url("/#animate"), clients, seconds);
    }
    if(crowd > 0) {
        animatingWindows(site.url("/#animate"), crowd, seconds);
    }
    openingWindowsOnBothPaths(site.url("/#animate"), burst, inARow);
    return 0;
}
