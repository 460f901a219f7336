// What a window costs in memory: the real wandelcroft, plug-in and engine,
// one client taking the images of an animating page of text (the plug-in's
// default PNG, or JPEG with --ovra-opt-default-quality=10..100) as fast as they come, once an image shows the page drawn at
// the window's size, at 1024x768 and at 4096x4096, the largest window. Then several windows at 4096x4096 in one Chromium process
// (one window has a process of its own anyway), which gives what each
// further window adds, and several at 1024x768 in one process and with the
// default spread, which gives what a process of its own adds to a window. Memory is read from /proc: the
// host's resident and proportional size (RSS, PSS) and its peak (VmHWM), and
// the PSS of Chromium's processes summed, sampled every half second while
// the client takes images (the largest sample), and again after 5 s without
// image requests.
//
// Usage: memory_bench [seconds=10] [windows=3] [WANDELCROFT]... [--OPTION]...
// Each program named (default: the one built with this benchmark) runs every
// case in turn, so that two builds can be compared in one run; options are
// passed on to each of them (--chromium-args=... adds to the benchmark's own).
//
// Or: memory_bench error-page [MiB=200] [WANDELCROFT]... [--OPTION]...
// One window whose start page answers 404 with a blue page of that size
// (mostly one comment), sent chunked (no length tells its size) as fast as
// Chromium reads it: the host's peak RSS (VmHWM) until the whole body was
// sent and an image showed the page, and its RSS 5 s later.
//
// Or: memory_bench long-title [MiB=64] [WANDELCROFT]... [--OPTION]...
// One window whose start page sets three titles of that size, 300 ms apart,
// then turns blue a second later: the host's peak RSS (VmHWM) until an image
// showed the blue page, and its RSS 5 s later.
//
// Or: memory_bench long-history [WANDELCROFT]... [--OPTION]...
// The same for a start page that pushes 49 history entries with addresses of
// 2 MB, goes back one (which has the engine ask for the history), then turns
// blue 3 s later.

#include "host_process.hpp"
#include "image_test_support.hpp"
#include "long_text_pages.hpp"
#include "test_site.hpp"

#include "support/plugin_window.hpp"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A page of text over the whole view (at 4096 pixels too) with a strip that
// changes colour every animation frame.
const char* const BenchPage = R"HTML(<!DOCTYPE html>
<html><head><title>Memory</title><style>
body { margin: 0; font: 15px sans-serif; color: #222; background: #fff; }
#strip { height: 60px; }
#corner { position: fixed; right: 0; bottom: 0; width: 64px; height: 64px; background: #0000e6; }
p { margin: 4px 8px; }
p:nth-child(7n) { background: #e8f0ff; }
</style></head><body><div id="strip"></div><div id="corner"></div><div id="text"></div><script>
const words = 'the quick brown fox jumps over lazy dogs while seven wizards quietly box with jugs of liquid gold'.split(' ');
let html = '';
for(let i = 0; i < 400; ++i) {
    let line = '';
    for(let j = 0; j < 90; ++j) line += words[(i * 7 + j * 3 + (j * j) % 5) % words.length] + ' ';
    html += '<p>' + i + ' ' + line + '</p>';
}
document.getElementById('text').innerHTML = html;
let hue = 0;
const step = () => { hue = (hue + 7) % 360; document.getElementById('strip').style.background = 'hsl(' + hue + ',80%,50%)'; requestAnimationFrame(step); };
requestAnimationFrame(step);
</script></body></html>)HTML";

struct Memory {
    double rss = 0;
    double pss = 0;
    double peakRss = 0;
};

// A field of a /proc file in KiB ("Pss:", "VmHWM:"), as MiB; 0 when missing.
double procField(const std::string& path, const std::string& field) {
    std::ifstream file(path);
    std::string line;
    while(std::getline(file, line)) {
        if(line.rfind(field, 0) == 0) {
            return std::stod(line.substr(field.size())) / 1024;
        }
    }
    return 0;
}

Memory processMemory(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid);
    return {procField(dir + "/smaps_rollup", "Rss:"), procField(dir + "/smaps_rollup", "Pss:"), procField(dir + "/status", "VmHWM:")};
}

// Every process below the given one (Chromium's, started by the host).
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parents;
    for(const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename().string();
        if(name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The parent's id follows the state, after the command's name in brackets.
        size_t nameEnd = line.rfind(')');
        if(nameEnd != std::string::npos && nameEnd + 4 < line.size()) {
            parents[std::stoi(name)] = std::atoi(line.c_str() + nameEnd + 4);
        }
    }
    std::vector<pid_t> ret;
    for(const auto& [pid, parent] : parents) {
        for(pid_t up = parent; up > 1; up = parents.count(up) != 0 ? parents[up] : 0) {
            if(up == root) {
                ret.push_back(pid);
                break;
            }
        }
    }
    return ret;
}

double chromiumPss(const e2e::HostProcess& host) {
    double pss = 0;
    for(pid_t pid : descendants(host.pid())) {
        pss += processMemory(pid).pss;
    }
    return pss;
}

// The largest of each figure over the samples.
struct Sample {
    Memory host;
    double chromium = 0;

    void takeMax(const e2e::HostProcess& process) {
        Memory now = processMemory(process.pid());
        host.rss = std::max(host.rss, now.rss);
        host.pss = std::max(host.pss, now.pss);
        host.peakRss = std::max(host.peakRss, now.peakRss);
        chromium = std::max(chromium, chromiumPss(process));
    }
};

class Client {
public:
    Client(int port, int width, int height) : window_((uint16_t)port), width_(width), height_(height) {}

    // An image request (answered when the image changes); true when it came.
    bool image() { return window_.image(0, width_, height_, 0, "", image_) == 200; }

    // Whether the last image shows the page drawn at the view's size: its
    // blue square in the bottom right corner (the plug-in widens the image by
    // up to 1 column and 2 rows for its signals).
    bool pageDrawn() const {
        bool png = image_.rfind("\x89PNG", 0) == 0;
        if(!png && image_.rfind("\xFF\xD8", 0) != 0) {
            return false;
        }
        ambertallow::test::RGBImage image = png ? ambertallow::test::decodePNG(std::vector<uint8_t>(image_.begin(), image_.end()))
                                                : ambertallow::test::decodeJPEG((const uint8_t*)image_.data(), image_.size());
        if(image.width < (size_t)width_ || image.height < (size_t)height_) {
            return false;
        }
        const uint8_t* pixel = &image.pixels[3 * ((size_t)(height_ - 20) * image.width + (size_t)(width_ - 20))];
        return pixel[0] < 40 && pixel[1] < 40 && pixel[2] > 200;
    }

private:
    bench::PluginWindow window_;
    int width_;
    int height_;
    std::string image_;
};

struct Case {
    std::string name;
    int width;
    int height;
    int windows;
    // Environment of the host for this case.
    std::vector<std::pair<std::string, std::string>> environment;
};

// One client: images until one shows the page drawn at the view's size (at
// most 5 minutes), then as fast as they come until stop; the images taken
// after ready.
// A connection that fails ends the client (reported as a page not drawn).
void runClient(int port, const Case& c, std::atomic<int>& ready, std::atomic<int>& drawn, const std::atomic<bool>& stop,
               std::atomic<int>& images) {
    bool shown = false;
    bool counted = false;
    try {
        Client client(port, c.width, c.height);
        for(Clock::time_point start = Clock::now(); !shown && Clock::now() - start < std::chrono::minutes(5);) {
            shown = client.image() && client.pageDrawn();
        }
        drawn += shown ? 1 : 0;
        ++ready;
        counted = true;
        while(!stop) {
            images += client.image() ? 1 : 0;
        }
    } catch(const std::exception& error) {
        std::fprintf(stderr, "a client failed: %s\n", error.what());
        if(counted) {
            drawn -= shown ? 1 : 0;
        } else {
            ++ready;
        }
    }
}

// The program named (empty: the one built with this benchmark) at the page,
// listening on port, with the options given; once it listens.
std::unique_ptr<e2e::HostProcess> startHost(const std::string& binary, const std::vector<std::string>& options, const std::string& pageUrl,
                                            int port, const std::vector<std::pair<std::string, std::string>>& environment) {
    std::string chromiumArgs = "--chromium-args=proxy-server=http://127.0.0.1:9";
    std::vector<std::string> args = {"--start-page=" + pageUrl, "--ovra-opt-http-listen-addr=127.0.0.1:" + std::to_string(port),
                                     "--ovra-opt-navigation-forwarding=no"};
    for(const std::string& option : options) {
        const std::string prefix = "--chromium-args=";
        if(option.rfind(prefix, 0) == 0) {
            chromiumArgs += "," + option.substr(prefix.size());
        } else {
            args.push_back(option);
        }
    }
    args.push_back(chromiumArgs);
    auto host = std::make_unique<e2e::HostProcess>(args, environment, binary);
    for(int i = 0; i < 600 && !e2e::isListening(port); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if(!e2e::isListening(port)) {
        std::fprintf(stderr, "the host never listened; its output:\n%s\n", host->output().c_str());
        std::exit(1);
    }
    return host;
}

void endHost(e2e::HostProcess& host) {
    host.sendSignal(SIGINT);
    if(host.waitForExit(std::chrono::seconds(60)) != std::optional<int>(0)) {
        std::fprintf(stderr, "the host did not end in order\n");
    }
}

void runCase(const std::string& binary, const std::vector<std::string>& options, const std::string& pageUrl, const Case& c, double seconds) {
    int port = e2e::freeLoopbackPort();
    std::unique_ptr<e2e::HostProcess> process = startHost(binary, options, pageUrl, port, c.environment);
    e2e::HostProcess& host = *process;
    std::atomic<int> ready{0};
    std::atomic<int> drawn{0};
    std::atomic<bool> stop{false};
    std::atomic<int> images{0};
    std::vector<std::thread> clients;
    for(int i = 0; i < c.windows; ++i) {
        clients.emplace_back(runClient, port, std::cref(c), std::ref(ready), std::ref(drawn), std::cref(stop), std::ref(images));
    }
    while(ready < c.windows) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Counted from here: the pages have drawn at the view's size.
    images = 0;
    Sample active;
    Clock::time_point start = Clock::now();
    while(Clock::now() - start < std::chrono::duration<double>(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        active.takeMax(host);
    }
    stop = true;
    for(std::thread& client : clients) {
        client.join();
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Sample idle;
    idle.takeMax(host);
    std::printf("%s (%d of %d pages drawn at that size): %.1f images/s; taking images: host RSS %.0f MiB, PSS %.0f MiB, Chromium PSS %.0f MiB, together %.0f MiB; "
                "5 s later: host RSS %.0f, PSS %.0f, Chromium %.0f, together %.0f MiB; host peak RSS %.0f MiB\n",
                c.name.c_str(), drawn.load(), c.windows, images / elapsed, active.host.rss, active.host.pss, active.chromium, active.host.pss + active.chromium,
                idle.host.rss, idle.host.pss, idle.chromium, idle.host.pss + idle.chromium, idle.host.peakRss);
    std::fflush(stdout);
    endHost(host);
}

// Answers every request 404: "/" with a blue page of the given size (a
// title, then one comment), chunked, the others without a body.
class ErrorPageSite : public Poco::Net::HTTPRequestHandlerFactory {
public:
    explicit ErrorPageSite(size_t bytes) : bytes_(bytes), socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {}

    // The server deletes its factory: it gets one that hands requests on.
    void start() {
        struct Forwarder : public Poco::Net::HTTPRequestHandlerFactory {
            explicit Forwarder(ErrorPageSite& site) : site(site) {}
            Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest& request) override {
                return site.createRequestHandler(request);
            }
            ErrorPageSite& site;
        };
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Forwarder(*this), socket_, new Poco::Net::HTTPServerParams);
        server_->start();
    }
    ~ErrorPageSite() override {
        if(server_) {
            server_->stopAll(true);
        }
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + "/"; }
    bool bodySent() const { return sent_; }

    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
        struct Handler : public Poco::Net::HTTPRequestHandler {
            explicit Handler(ErrorPageSite& site) : site(site) {}
            void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
                if(request.getURI() != "/") {
                    response.setContentLength(0);
                    response.send();
                    return;
                }
                response.setContentType("text/html");
                response.setChunkedTransferEncoding(true);
                std::ostream& out = response.send();
                out << "<title>Gone</title><body style='margin:0;background:#0000e6'><!--";
                const std::string block(64 << 10, 'x');
                for(size_t sent = 0; sent < site.bytes_ && out; sent += block.size()) {
                    out.write(block.data(), (std::streamsize)block.size());
                }
                out << "-->";
                out.flush();
                site.sent_ = true;
            }
            ErrorPageSite& site;
        };
        return new Handler(*this);
    }

private:
    const size_t bytes_;
    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
    std::atomic<bool> sent_{false};
};

// One window at a start page that answers 404 with a body of that size.
void runErrorPageCase(const std::string& binary, const std::vector<std::string>& options, size_t mebibytes) {
    ErrorPageSite site(mebibytes << 20);
    site.start();
    int port = e2e::freeLoopbackPort();
    std::unique_ptr<e2e::HostProcess> host = startHost(binary, options, site.url(), port, {});
    Memory before = processMemory(host->pid());
    Clock::time_point start = Clock::now();
    Client client(port, 1024, 768);
    bool drawn = false;
    while(!(drawn && site.bodySent()) && Clock::now() - start < std::chrono::minutes(5)) {
        drawn = drawn || (client.image() && client.pageDrawn());
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Memory after = processMemory(host->pid());
    std::printf("a %zu MiB error page (%s, %s) after %.1f s: host RSS %.0f MiB before the window; peak RSS %.0f MiB; RSS %.0f MiB 5 s later\n",
                mebibytes, site.bodySent() ? "sent" : "NOT sent", drawn ? "shown" : "NOT shown", elapsed, before.rss, after.peakRss, after.rss);
    std::fflush(stdout);
    endHost(*host);
}

// One window at a page that ends blue: the host's memory until it shows blue.
void runBluePageCase(const std::string& binary, const std::vector<std::string>& options, const std::string& what, const std::string& html) {
    e2e::TestSite site;
    site.setPage("/", html);
    int port = e2e::freeLoopbackPort();
    std::unique_ptr<e2e::HostProcess> host = startHost(binary, options, site.url("/"), port, {});
    Memory before = processMemory(host->pid());
    Clock::time_point start = Clock::now();
    Client client(port, 1024, 768);
    bool drawn = false;
    while(!drawn && Clock::now() - start < std::chrono::minutes(5)) {
        drawn = client.image() && client.pageDrawn();
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Memory after = processMemory(host->pid());
    std::printf("%s (%s) after %.1f s: host RSS %.0f MiB before the window; peak RSS %.0f MiB; RSS %.0f MiB 5 s later\n", what.c_str(),
                drawn ? "page shown" : "page NOT shown", elapsed, before.rss, after.peakRss, after.rss);
    std::fflush(stdout);
    endHost(*host);
}

// The programs named on the command line from argument first on (none:
// the one built with this benchmark, named by an empty string) and the options.
struct CommandLine {
    std::vector<std::string> binaries;
    std::vector<std::string> options;
};

CommandLine readCommandLine(int argc, char** argv, int first) {
    CommandLine line;
    for(int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        (arg.rfind("--", 0) == 0 ? line.options : line.binaries).push_back(arg);
    }
    if(line.binaries.empty()) {
        line.binaries.push_back("");
    }
    return line;
}

void printProgram(const std::string& binary) {
    std::printf("%s\n  ", binary.empty() ? WANDELCROFT_BINARY : binary.c_str());
}

}

int main(int argc, char** argv) {
    if(argc > 1 && std::string(argv[1]) == "error-page") {
        size_t mebibytes = argc > 2 ? (size_t)std::atol(argv[2]) : 200;
        CommandLine line = readCommandLine(argc, argv, 3);
        for(const std::string& binary : line.binaries) {
            printProgram(binary);
            runErrorPageCase(binary, line.options, mebibytes);
        }
        return 0;
    }
    if(argc > 1 && std::string(argv[1]) == "long-title") {
        size_t mebibytes = argc > 2 ? (size_t)std::atol(argv[2]) : 64;
        CommandLine line = readCommandLine(argc, argv, 3);
        for(const std::string& binary : line.binaries) {
            printProgram(binary);
            runBluePageCase(binary, line.options, "three " + std::to_string(mebibytes) + " MiB titles", e2e::longTitlePage(mebibytes));
        }
        return 0;
    }
    if(argc > 1 && std::string(argv[1]) == "long-history") {
        CommandLine line = readCommandLine(argc, argv, 2);
        for(const std::string& binary : line.binaries) {
            printProgram(binary);
            runBluePageCase(binary, line.options, "49 history entries of 2 MB", e2e::LongHistoryPage);
        }
        return 0;
    }
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    int windows = argc > 2 ? std::atoi(argv[2]) : 3;
    CommandLine line = readCommandLine(argc, argv, 3);
    e2e::TestSite site;
    site.setPage("/", BenchPage);
    std::vector<Case> cases = {
        {"1 window 1024x768", 1024, 768, 1, {}},
        {"1 window 4096x4096", 4096, 4096, 1, {}},
    };
    if(windows > 1) {
        std::string several = std::to_string(windows) + " windows ";
        cases.push_back({several + "4096x4096, 1 Chromium process", 4096, 4096, windows, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}});
        // What a process of its own costs a window, beside the same windows in one.
        cases.push_back({several + "1024x768, 1 Chromium process", 1024, 768, windows, {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}});
        cases.push_back({several + "1024x768, the default spread of processes", 1024, 768, windows, {}});
    }
    for(const Case& c : cases) {
        for(const std::string& binary : line.binaries) {
            printProgram(binary);
            runCase(binary, line.options, site.url("/"), c, seconds);
        }
    }
    return 0;
}
