// Find in page and zoom as the host uses them: the time from Find to its
// result on a long page (new searches and steps to the next match), and the
// cost of bringing a zoomed frame to the view's size on the UI thread.
//
//     build/bench/find_zoom_bench [searches=100]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cef_app.hpp"
#include "cef_client.hpp"
#include "cef_parser.hpp"
#include "cef_task.hpp"
#include "frames/page_zoom.hpp"
#include "support/engine_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const int Width = 1024;
const int Height = 768;
// The labels printed by measureFind spell this number out as 2000, so change them together.
const int Paragraphs = 2000;

class BenchClient : public CefClient, public CefLifeSpanHandler, public CefLoadHandler, public CefRenderHandler, public CefFindHandler {
public:
    CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
    CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
    CefRefPtr<CefRenderHandler> GetRenderHandler() override { return this; }
    CefRefPtr<CefFindHandler> GetFindHandler() override { return this; }
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override { browser_ = browser; }
    void OnBeforeClose(CefRefPtr<CefBrowser>) override { browser_ = nullptr; }
    void OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, int) override { loaded = true; }
    void GetViewRect(CefRefPtr<CefBrowser>, CefRect& rect) override { rect = CefRect(0, 0, Width, Height); }
    void OnPaint(CefRefPtr<CefBrowser>, PaintElementType, const RectList&, const void*, int, int) override {}
    // A search can report several interim results. Only the final one is stored, so a change of
    // lastIdentifier means that a search has finished.
    void OnFindResult(CefRefPtr<CefBrowser>, int identifier, int count, const CefRect&, int, bool finalUpdate) override {
        if(finalUpdate) {
            lastIdentifier = identifier;
            lastCount = count;
        }
    }

    CefRefPtr<CefBrowser> browser_;
    bool loaded = false;
    int lastIdentifier = 0;
    int lastCount = 0;

    IMPLEMENT_REFCOUNTING(BenchClient);
};

using bench::BenchApp;
using bench::runUntil;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Expects at least one time. Sorts its own copy and picks by integer index: of 50 times, the
// median is number 25 and the p90 number 45, counted from 0.
void printTimes(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    std::printf("%-52s median %7.2f ms   p90 %7.2f ms   (%zu)\n", what, times[times.size() / 2], times[times.size() * 9 / 10],
                times.size());
}

// A long page: each paragraph holds the word "needle" once, about 170 kB of text.
std::string longPageUrl() {
    std::string html = "<html><body>";
    for(int i = 0; i < Paragraphs; ++i) {
        html += "<p>Paragraph " + std::to_string(i) + ": some ordinary text with a <b>needle</b> in the middle and more words after it.</p>";
    }
    html += "</body></html>";
    return "data:text/html;base64," + CefBase64Encode(html.data(), html.size()).ToString();
}

// Even rounds start a new search and odd ones step to the next match of the same text: rounds 0
// and 1 use "needle", 2 and 3 "paragraph 19", and round 8 is back at "needle". The last text
// occurs nowhere, so it times a search without matches.
void measureFind(CefRefPtr<BenchClient> client, int searches) {
    CefRefPtr<CefBrowserHost> host = client->browser_->GetHost();
    const char* texts[] = {"needle", "paragraph 19", "ordinary text", "nothing like this"};
    std::vector<double> fresh;
    std::vector<double> next;
    for(int i = 0; i < searches; ++i) {
        bool findNext = i % 2 == 1;
        // Read before Find, so the wait below ends on this search's result and not on the previous
        // one's. After 10 s without a result the round is recorded with the time waited.
        int before = client->lastIdentifier;
        auto start = Clock::now();
        // Forward and ignoring case, which is why "paragraph 19" finds "Paragraph 19", and also
        // 190 to 199 and 1900 to 1999.
        host->Find(texts[(i / 2) % 4], true, false, findNext);
        runUntil([&]() { return client->lastIdentifier != before; }, 10);
        (findNext ? next : fresh).push_back(millisecondsSince(start));
    }
    host->StopFinding(true);
    printTimes("Find, new search (2000 paragraphs)", fresh);
    printTimes("Find, next match (2000 paragraphs)", next);
}

void measureFrameFit(int repeats) {
    engine::PageZoom zoom;
    // One zoom level is a factor of 1.2, the divisor used for the frame size below.
    zoom.setLevel(1);
    std::vector<double> times;
    for(int i = 0; i < repeats; ++i) {
        // Built anew in each round and before the clock starts, so every call gets a frame of the
        // unfitted size and the allocation is not timed. 1024 / 1.2 + 0.5 = 853.8 gives 853, and
        // 768 / 1.2 + 0.5 = 640.5 gives 640.
        engine::BgraFrame frame;
        frame.width = (int)(Width / 1.2 + 0.5);
        frame.height = (int)(Height / 1.2 + 0.5);
        frame.pixels.assign((size_t)frame.width * frame.height * 4, (uint8_t)i);
        auto start = Clock::now();
        zoom.fitFrame(frame, Width, Height);
        times.push_back(millisecondsSince(start));
    }
    printTimes("zoomed frame 853x640 brought to 1024x768", times);
}

}

int main(int argc, char** argv) {
    // At least two searches, so that both the new-search and the next-match list have a value for
    // printTimes.
    int searches = argc > 1 ? std::max(2, std::atoi(argv[1])) : 100;
    CefRefPtr<BenchApp> app = new BenchApp();
    CefSettings settings;
    settings.windowless_rendering_enabled = 1;
    if(!CefInitialize(CefMainArgs(argc, argv), settings, app, nullptr)) {
        std::fprintf(stderr, "Starting Chromium failed\n");
        return 1;
    }
    runUntil([&]() { return app->ready; }, 30);
    CefRefPtr<BenchClient> client = new BenchClient();
    CefWindowInfo windowInfo;
    windowInfo.SetAsWindowless(0);
    CefBrowserHost::CreateBrowser(windowInfo, client, longPageUrl(), CefBrowserSettings(), nullptr, nullptr);
    runUntil([&]() { return client->loaded; }, 30);
    // The wait also ends after 30 s, so the flag tells whether there is a page to search.
    if(!client->loaded) {
        std::fprintf(stderr, "The page did not load\n");
        return 1;
    }
    measureFind(client, searches);
    measureFrameFit(50);
    client->browser_->GetHost()->CloseBrowser(true);
    // The browser has to be gone before CefShutdown, so this waits for OnBeforeClose to clear
    // browser_.
    runUntil([&]() { return client->browser_ == nullptr; }, 10);
    CefShutdown();
    return 0;
}
