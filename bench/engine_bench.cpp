// The engine layer driven as the host drives it: local animating and static
// pages at 1024x768, frames per second per browser and in total, click-to-paint
// latency, Chromium's CPU time and memory; one browser, then five with one
// focused, then idle; each with both frame sources in turn: the plain
// screencast of `chromium` and the frame scheduler over the headless shell.
//
//     build/bench/engine_bench [seconds=5] [clicks=30] [screencast|scheduler: only that source]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include "cef_app.hpp"
#include "cef_client.hpp"
#include "cef_task.hpp"
#include "platform.hpp"
#include "support/engine_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const int Width = 1024;
const int Height = 768;

// The binary decides the frame source.
struct FrameSource {
    // Printed after each case's name and compared with the third command-line argument, so
    // changing it changes both.
    const char* name;
    const char* binary;
};

const FrameSource FrameSources[] = {
    {"screencast", "/usr/lib/chromium/chromium"},
    {"scheduler", "/usr/lib/chromium/chromium-headless-shell"},
};

// A spinning gradient over the whole view; a click turns the marker square
// at the top left from black to white and back.
const char* const AnimatingPage = R"(<html><head><title>animating</title><style>
body { margin: 0; overflow: hidden; }
#bg { position: absolute; inset: 0; background: linear-gradient(90deg, #f00, #00f); animation: spin 2s linear infinite; }
@keyframes spin { from { transform: rotate(0deg) scale(2); } to { transform: rotate(360deg) scale(2); } }
#marker { position: absolute; left: 0; top: 0; width: 64px; height: 64px; background: #000; z-index: 1; }
</style></head><body><div id="bg"></div><div id="marker"></div><script>
let white = false;
addEventListener('mousedown', () => { white = !white; document.getElementById('marker').style.background = white ? '#fff' : '#000'; });
</script></body></html>)";

// Has no animation, so the page itself gives no cause for a new frame between clicks. The marker
// and its script match the animating page, so clickLatencies works on either one.
const char* const StaticPage = R"(<html><head><title>static</title></head>
<body style="margin:0"><div id="marker" style="width:64px;height:64px;background:#000"></div><p>static text</p>
<script>let white = false;
addEventListener('mousedown', () => { white = !white; document.getElementById('marker').style.background = white ? '#fff' : '#000'; });
</script></body></html>)";

class PageHandler : public Poco::Net::HTTPRequestHandler {
public:
    // Only the exact URI "/static" gets the static page; every other path, "/animating" among
    // them, gets the animating one. The length has to be set before send(), which writes the
    // response head.
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
        std::string body = request.getURI() == "/static" ? StaticPage : AnimatingPage;
        response.setContentType("text/html");
        response.setContentLength((std::streamsize)body.size());
        response.send() << body;
    }
};

class PageFactory : public Poco::Net::HTTPRequestHandlerFactory {
public:
    // The server takes ownership of the returned handler and deletes it after the request, hence a
    // new one each time.
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override { return new PageHandler(); }
};

// Counts frames and reports when the marker square shows the wanted colour.
class BenchClient : public CefClient, public CefLifeSpanHandler, public CefRenderHandler {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { browser_ = browser; }
    void OnBeforeClose(CefRefPtr<CefBrowser>) override { browser_ = nullptr; }
    void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = CefRect(0, 0, Width, Height); }
    // Samples the pixel at (32, 32), the middle of the 64 px marker, so the square's edges don't
    // matter. A pixel has four bytes in BGRA order and +1 picks green: at width 1024 that is byte
    // (32 * 1024 + 32) * 4 + 1 = 131201. Green tells white from black, and neither end colour of
    // the gradient contains any. A frame too small to hold the pixel counts as not white.
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void* buffer, int width, int height) override {
        ++paints;
        const auto* pixels = static_cast<const uint8_t*>(buffer);
        markerWhite = width > 32 && height > 32 && pixels[(32 * (size_t)width + 32) * 4 + 1] > 128;
    }

    // Null until OnAfterCreated and again after OnBeforeClose; closeBrowsers waits for the second
    // change.
    CefRefPtr<CefBrowser> browser_;
    // Counts from the browser's creation and is never reset, so a rate needs the difference of two
    // readings.
    long paints = 0;
    bool markerWhite = false;

    IMPLEMENT_REFCOUNTING(BenchClient);
};

using bench::BenchApp;
using bench::runUntil;

// The fields of /proc/<pid>/stat after the command name, from field 3 on.
std::vector<std::string> statFields(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and brackets, so the last ')' is the one that
    // ends it: "42 (a) b) S 1" gives "S" and "1".
    size_t close = text.rfind(')');
    std::vector<std::string> ret;
    if(close == std::string::npos) {
        return ret;
    }
    std::istringstream fields(text.substr(close + 2));
    for(std::string field; fields >> field;) {
        ret.push_back(field);
    }
    return ret;
}

// Chromium's processes: the descendants of this one (other programs' Chromiums
// on the machine are not counted).
std::vector<int> chromiumPids() {
    std::map<int, int> parents;
    for(const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if(name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::vector<std::string> fields = statFields(std::stoi(name));
        if(fields.size() > 1) {
            parents[std::stoi(name)] = std::stoi(fields[1]);
        }
    }
    std::vector<int> ret;
    for(const auto& [pid, parent] : parents) {
        // Starts at the parent, so this process itself is not in the result. With 300 started by
        // 200 and 200 by this one, both are returned. The walk gives up at pid 1 or at a parent
        // missing from the map; the count() test keeps operator[] from adding entries to the map
        // during the loop.
        for(int up = parent; up > 1; up = parents.count(up) != 0 ? parents[up] : 0) {
            if(up == getpid()) {
                ret.push_back(pid);
                break;
            }
        }
    }
    return ret;
}

// CPU seconds used so far by each of Chromium's processes.
std::map<int, double> chromiumCpuSeconds() {
    std::map<int, double> ret;
    for(int pid : chromiumPids()) {
        std::vector<std::string> fields = statFields(pid);
        if(fields.size() > 12) {
            // User plus system time in clock ticks, divided by the ticks per second: 250 + 50
            // ticks at 100 a second are 3 s.
            ret[pid] = (std::stod(fields[11]) + std::stod(fields[12])) / (double)sysconf(_SC_CLK_TCK);
        }
    }
    return ret;
}

// CPU seconds used since before by the processes that still run.
double chromiumCpuSecondsSince(const std::map<int, double>& before) {
    double ret = 0;
    for(const auto& [pid, seconds] : chromiumCpuSeconds()) {
        ret += seconds - (before.count(pid) != 0 ? before.at(pid) : 0);
    }
    return ret;
}

// Proportional memory of Chromium's processes in MiB.
double chromiumPssMiB() {
    double kib = 0;
    for(int pid : chromiumPids()) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while(std::getline(rollup, line)) {
            // Matches the prefix with its colon, so the more detailed lines such as "Pss_Anon:"
            // are not added on top of the total.
            if(line.rfind("Pss:", 0) == 0) {
                kib += std::stod(line.substr(4));
            }
        }
    }
    return kib / 1024;
}

// Takes a copy, so sorting leaves the caller's order alone. The index is p times the count,
// rounded down: with 30 values and p = 0.9 it is 27, the 28th smallest. The min keeps p = 1 on the
// last element, and no values give 0.
double percentile(std::vector<double> values, double p) {
    if(values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, (size_t)(p * (double)values.size()))];
}

// Each browser gets its own client, so frames are counted per browser. Returns once every one has
// painted at least once, or after 30 s.
std::vector<CefRefPtr<BenchClient>> openBrowsers(int count, const std::string& url) {
    std::vector<CefRefPtr<BenchClient>> clients;
    for(int i = 0; i < count; ++i) {
        CefRefPtr<BenchClient> client = new BenchClient();
        CefWindowInfo windowInfo;
        windowInfo.SetAsWindowless(0);
        CefBrowserHost::CreateBrowser(windowInfo, client, url, CefBrowserSettings(), nullptr, nullptr);
        clients.push_back(client);
    }
    runUntil([&]() { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return c->paints > 0; }); }, 30);
    return clients;
}

// CloseBrowser(true) forces the close without letting the page object. The wait for OnBeforeClose
// to clear each browser_ keeps these pages from running on into the next case.
void closeBrowsers(std::vector<CefRefPtr<BenchClient>>& clients) {
    for(auto& client : clients) {
        if(client->browser_) {
            client->browser_->GetHost()->CloseBrowser(true);
        }
    }
    runUntil([&]() { return std::all_of(clients.begin(), clients.end(), [](const auto& c) { return !c->browser_; }); }, 30);
}

// Click-to-paint latencies in milliseconds: a press at the marker, then the
// first painted frame that shows it turned.
std::vector<double> clickLatencies(BenchClient& client, int clicks) {
    std::vector<double> ret;
    for(int i = 0; i < clicks; ++i) {
        // The target is the opposite of the colour last painted, so the loop needs no known
        // starting colour and may run for an odd number of clicks.
        bool wanted = !client.markerWhite;
        auto start = Clock::now();
        CefRefPtr<CefBrowserHost> host = client.browser_->GetHost();
        // Press, then release. The page listens to mousedown only, so the release does not turn
        // the marker back.
        host->SendMouseClickEvent({10, 10, 0}, MBT_LEFT, false, 1);
        host->SendMouseClickEvent({10, 10, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
        // Waits up to 5 s. A click whose frame doesn't come in time gives no sample, so the result
        // may hold fewer values than clicks; measure prints both numbers.
        runUntil([&]() { return client.markerWhite == wanted; }, 5);
        if(client.markerWhite == wanted) {
            ret.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        // A pause between clicks, outside the measured time.
        runUntil([]() { return false; }, 0.1);
    }
    return ret;
}

// Opens the browsers, lets them settle, counts frames and CPU time over one window, then measures
// clicks and closes everything. Clicks come last so that their paints and CPU time stay out of the
// window.
void measure(const std::string& name, int count, const std::string& url, double seconds, int clicks) {
    std::vector<CefRefPtr<BenchClient>> clients = openBrowsers(count, url);
    // Only the first browser gets the focus, and it is also the one clicked below.
    clients[0]->browser_->GetHost()->SetFocus(true);
    // Steady state: past the pages' start and the previous case's closing.
    runUntil([]() { return false; }, 3);
    std::vector<long> before;
    for(const auto& client : clients) {
        before.push_back(client->paints);
    }
    std::map<int, double> cpuBefore = chromiumCpuSeconds();
    auto start = Clock::now();
    runUntil([]() { return false; }, seconds);
    // The rates divide by the time that really passed, as the wait can end somewhat later than
    // asked.
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU seconds per second of wall time, that is, cores kept busy: 7.5 CPU seconds in 5 s are
    // 1.50 cores.
    double cpu = chromiumCpuSecondsSince(cpuBefore) / elapsed;
    std::printf("%s\n", name.c_str());
    long total = 0;
    for(size_t i = 0; i < clients.size(); ++i) {
        long frames = clients[i]->paints - before[i];
        total += frames;
        std::printf("  browser %zu%s: %.1f frames/s\n", i + 1, i == 0 ? " (focused)" : "", (double)frames / elapsed);
    }
    std::printf("  total: %.1f frames/s, Chromium %.2f cores, %.0f MiB PSS\n", (double)total / elapsed, cpu, chromiumPssMiB());
    if(clicks > 0) {
        std::vector<double> latencies = clickLatencies(*clients[0], clicks);
        std::printf("  click to paint (focused, %zu of %d): median %.0f ms, p90 %.0f ms\n", latencies.size(), clicks,
                    percentile(latencies, 0.5), percentile(latencies, 0.9));
    }
    closeBrowsers(clients);
}

// Runs the four cases on one binary, from CefInitialize to CefShutdown. The environment variable
// is set before CefInitialize so that it is in place when the engine starts. If starting fails,
// this source is skipped and main goes on with the next.
void measureSource(const FrameSource& source, int argc, char** argv, const std::string& base, double seconds, int clicks) {
    platform::setEnvironmentVariable("WANDELCROFT_CHROMIUM", source.binary);
    CefRefPtr<BenchApp> app = new BenchApp();
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    if(!CefInitialize(CefMainArgs(argc, argv), settings, app, nullptr)) {
        std::fprintf(stderr, "Starting %s failed\n", source.binary);
        return;
    }
    runUntil([&]() { return app->ready; }, 30);
    std::string suffix = std::string(", ") + source.name;
    measure("one animating browser" + suffix, 1, base + "/animating", seconds, clicks);
    measure("five animating browsers, the first focused" + suffix, 5, base + "/animating", seconds, clicks);
    measure("one static browser (idle)" + suffix, 1, base + "/static", seconds, clicks);
    // Zero clicks leaves out the latency part for this case.
    measure("five static browsers (idle)" + suffix, 5, base + "/static", seconds, 0);
    CefShutdown();
}

}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    int clicks = argc > 2 ? std::atoi(argv[2]) : 30;
    // Port 0 lets the system pick a free port, which is read back for the base URL.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    std::string base = "http://127.0.0.1:" + std::to_string(socket.address().port());
    // Answers on its own threads, so pages are served while the main thread sits in runUntil.
    Poco::Net::HTTPServer server(new PageFactory(), socket, new Poco::Net::HTTPServerParams());
    server.start();

    // Empty runs both sources; a name that matches neither runs none.
    std::string only = argc > 3 ? argv[3] : "";
    for(const FrameSource& source : FrameSources) {
        if(!only.empty() && only != source.name) {
            continue;
        }
        measureSource(source, argc, argv, base, seconds, clicks);
    }
    server.stop();
    return 0;
}
