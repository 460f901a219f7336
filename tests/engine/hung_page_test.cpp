// A page whose renderer stops answering, beside another page of its Chromium
// process: it is ended whatever it is doing (a reload or a navigation
// pending, nothing to draw) once its user asks something of it, shows an
// error until reloaded, and the page beside draws again. Closing a popup
// that shares its opener's renderer never stops the opener's script. Healthy
// pages, and a drag held by its user, are never ended.

#include "engine_test_support.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <Poco/Net/HTTPServerResponse.h>

#include "cef_download.hpp"
#include "cef_task.hpp"
#include "browsers/browser.hpp"
#include "../process_table.hpp"

namespace enginetest {
namespace {

// Turns green, then its renderer loops for good.
const char* const ColourThenLoopPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { document.body.style.background = '#0f0'; setTimeout(() => { while (true) {} }, 50); }, 500);"
    "}));"
    "</script></body></html>";

// Draws once, then loops with nothing new to draw.
const char* const StillLoopPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { while (true) {} }, 1000);"
    "}));"
    "</script></body></html>";

// Starts a navigation to a server that never answers, then loops.
const char* const NavigatesThenLoopsPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  document.title = 'drawn';"
    "  setTimeout(() => { location.href = '/silent'; setTimeout(() => { while (true) {} }, 300); }, 500);"
    "}));"
    "</script></body></html>";

const char* const BlueOnClickPage =
    "<html><head><title>click</title></head><body style='margin:0;background:#fff'>"
    "<script>addEventListener('mousedown', () => { document.body.style.background = '#00f'; });</script></body></html>";

const char* const GreenPage = "<html><head><title>green</title></head><body style='margin:0;background:#0f0'></body></html>";

// Every page in one Chromium process, with an engine of its own; a page
// hung for the given seconds is ended.
class OneProcessEngineTest : public OwnEngineTest {
protected:
    void startEngine(const std::string& pageHungSeconds) {
        EnvironmentSetting processes("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        EnvironmentSetting hung("WANDELCROFT_PAGE_HUNG_SECONDS", pageHungSeconds);
        restartEngine();
    }
    // "/silent" answers nothing until the test ends.
    void serveSilently() {
        server_.setRoute("/silent", [released = released_](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&) {
            auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
            while(!*released && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    void TearDown() override {
        *released_ = true;
        OwnEngineTest::TearDown();
    }

    std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

constexpr int PageHungSeconds = 10;

class EngineHungPages : public OneProcessEngineTest {
protected:
    void SetUp() override {
        startEngine(std::to_string(PageHungSeconds));
        serveSilently();
    }
};

struct HungPage {
    const char* name;
    const char* html;
    // What its user does once it hangs: reloads it, or clicks it.
    bool reloads;
};

// Before, a reload or navigation pending made Chromium refuse to end the
// renderer ("Page has pending navigations"), and a page with nothing to
// draw was never found: the window stayed frozen for good, and in one
// process every other window with it.
TEST_F(EngineHungPages, AHungPageIsEndedWhateverItIsDoingAndThePageBesideDrawsAgain) {
    const HungPage cases[] = {
        {"changes its colour then loops, reloaded", ColourThenLoopPage, true},
        {"starts a navigation that the server never answers then loops, reloaded", NavigatesThenLoopsPage, true},
        {"loops with nothing to draw, clicked", StillLoopPage, false},
    };
    server_.setPage("/click", BlueOnClickPage);
    for(const HungPage& hungPage : cases) {
        SCOPED_TRACE(hungPage.name);
        server_.setPage("/hung", hungPage.html);
        std::string hungUrl = otherSite(server_.url("/hung"));
        CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
        CefRefPtr<RecordingClient> hung = new RecordingClient(320, 200);
        clients_ = {other, hung};
        ASSERT_TRUE(openBrowser(other, server_.url("/click")));
        ASSERT_TRUE(openBrowser(hung, hungUrl));
        ASSERT_TRUE(runUntil([&]() { return isWhite(other->pixel(160, 100)) && hung->title() == "drawn"; }, 120)) << describe(hung);
        pid_t gpu = gpuProcessOf(chromiumPidOf(hung->browser()));
        ASSERT_NE(gpu, 0);
        idle(2000);
        if(hungPage.reloads) {
            hung->browser()->Reload();
        } else {
            clickAt(hung->browser()->GetHost(), 160, 100);
        }

        const std::string ended = "OnLoadError -2 " + hungUrl + " main";
        ASSERT_TRUE(runUntil([&]() { return hung->logged(ended); }, 120)) << describe(hung);
        EXPECT_FALSE(hung->closed());
        clickAt(other->browser()->GetHost(), 160, 100);
        EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); }, 60)) << describe(other);

        server_.setPage("/hung", GreenPage);
        hung->browser()->Reload();
        EXPECT_TRUE(runUntil([&]() { return isGreen(hung->pixel(160, 100)); }, 60)) << describe(hung);
        EXPECT_TRUE(processtable::processExists(gpu)) << "Chromium's GPU process was ended";
        closeBrowser(other);
        closeBrowser(hung);
    }
}

// Asks its site whether to go until it does; then changes its colour and
// loops for good in the same task, so that its frame waits for good.
const char* const LoopsOnGoPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "const poll = () => fetch('/go').then((answer) => answer.text()).then((text) => {"
    "  if (text != 'go') { setTimeout(poll, 100); return; }"
    "  document.body.style.background = '#0f0'; while (true) {}"
    "});"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'drawn'; poll(); }));"
    "</script></body></html>";

// Every hung page of a process waits behind the frame of the first, and is
// asked too: all are ended within one hung time. Before, one was found after
// the other, each a hung time and more later, while the page beside drew nothing.
TEST_F(EngineHungPages, TheHungPagesOfAProcessAreEndedTogetherAndThePageBesideDrawsAgain) {
    auto go = std::make_shared<std::atomic<bool>>(false);
    server_.setRoute("/go", [go](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.send() << (*go ? "go" : "wait");
    });
    server_.setPage("/hung", LoopsOnGoPage);
    server_.setPage("/click", BlueOnClickPage);
    CefRefPtr<RecordingClient> other = new RecordingClient(320, 200);
    clients_ = {other};
    ASSERT_TRUE(openBrowser(other, server_.url("/click")));
    const size_t hungPages = 3;
    for(size_t i = 0; i < hungPages; ++i) {
        clients_.push_back(new RecordingClient(320, 200));
        ASSERT_TRUE(openBrowser(clients_.back(), server_.url("/hung")));
    }
    ASSERT_TRUE(runUntil([&]() {
        return std::all_of(clients_.begin() + 1, clients_.end(), [](const auto& hung) { return hung->title() == "drawn"; });
    }, 120));
    *go = true;

    const std::string ended = "OnLoadError -2 " + server_.url("/hung") + " main";
    std::vector<std::chrono::steady_clock::time_point> endedAt(hungPages);
    ASSERT_TRUE(runUntil([&]() {
        bool all = true;
        for(size_t i = 0; i < hungPages; ++i) {
            if(endedAt[i] == std::chrono::steady_clock::time_point() && clients_[i + 1]->logged(ended)) {
                endedAt[i] = std::chrono::steady_clock::now();
            }
            all = all && endedAt[i] != std::chrono::steady_clock::time_point();
        }
        return all;
    }, 180)) << describe(clients_[1]);
    auto [first, last] = std::minmax_element(endedAt.begin(), endedAt.end());
    EXPECT_LT(*last - *first, std::chrono::seconds(PageHungSeconds)) << "the hung pages were found one after the other";
    // Its user clicks the page once it shows.
    ASSERT_TRUE(runUntil([&]() { return isWhite(other->pixel(160, 100)); }, 60)) << describe(other);
    clickAt(other->browser()->GetHost(), 160, 100);
    EXPECT_TRUE(runUntil([&]() { return isBlue(other->pixel(160, 100)); }, 60)) << describe(other);
    for(const auto& client : clients_) {
        closeBrowser(client);
    }
}

// Holds every download for its user's answer, which never comes.
class DownloadHoldingClient : public RecordingClient, public CefDownloadHandler {
public:
    DownloadHoldingClient() : RecordingClient(320, 200) {}
    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
    void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString&,
                          CefRefPtr<CefBeforeDownloadCallback> callback) override {
        held.push_back(callback);
    }
    void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, CefRefPtr<CefDownloadItemCallback>) override {}

    std::vector<CefRefPtr<CefBeforeDownloadCallback>> held;
};

// Turns green a while after each move within the page, once a task of
// three hung times has run. On load it adds a history entry of its own.
const char* const BusyAfterMovingPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "const busy = () => setTimeout(() => {"
    "  const end = Date.now() + 15000; while (Date.now() < end) {}"
    "  document.body.style.background = '#0f0'; document.title = 'done';"
    "}, 2000);"
    "onhashchange = busy; onpopstate = busy;"
    "history.pushState({}, '', '?pushed');"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'drawn'; }));"
    "</script></body></html>";

struct HealthyPage {
    const char* what;
    const char* path;
    // What its user does once it has drawn.
    void (*act)(CefRefPtr<RecordingClient> client, const PageServer& server);
    // What it shows once the act has run its course.
    bool (*done)(const RecordingClient& client);
};

// A healthy page is never ended, whatever its navigation waits on: its
// server, the user's answer to a download, or nothing at all (a move within
// the page, after which the page runs a long task with nobody using it).
// Chromium holds a page's questions while its navigation waits on the
// server; before, each of these pages was ended after the hung time.
class EngineHealthyPages : public OneProcessEngineTest {
protected:
    void SetUp() override {
        startEngine(std::to_string(HealthyHungSeconds));
        server_.setRoute("/slow", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            std::this_thread::sleep_for(std::chrono::seconds(3 * HealthyHungSeconds));
            response.setContentType("text/html");
            response.send() << GreenPage;
        });
        server_.setRoute("/download", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            response.setContentType("application/octet-stream");
            response.set("Content-Disposition", "attachment; filename=\"held.bin\"");
            response.send() << std::string(1000, 'x');
        });
        server_.setPage("/busy", BusyAfterMovingPage);
        server_.setPage("/still", "<html><head><title>drawn</title></head><body style='margin:0;background:#fff'></body></html>");
    }

    static constexpr int HealthyHungSeconds = 5;
};

TEST_F(EngineHealthyPages, APageWaitingOnItsServerOrADownloadOrMovedWithinItselfIsNeverEnded) {
    const HealthyPage cases[] = {
        {"its user types the address of a server that answers after three hung times", "/still", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             client->browser()->GetMainFrame()->LoadURL(server.url("/slow"));
         }, [](const RecordingClient& client) { return isGreen(client.pixel(160, 100)) && client.title() == "green"; }},
        {"its user types the address of a download and does not answer for three hung times", "/still", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             client->browser()->GetMainFrame()->LoadURL(server.url("/download"));
             ASSERT_TRUE(runUntil([&]() { return !static_cast<DownloadHoldingClient&>(*client).held.empty(); }, 60));
             idle(3 * HealthyHungSeconds * 1000);
         }, [](const RecordingClient& client) { return isWhite(client.pixel(160, 100)) && client.title() == "drawn"; }},
        {"its user types its address with #x", "/busy", [](CefRefPtr<RecordingClient> client, const PageServer&) {
             client->browser()->GetMainFrame()->LoadURL(client->browser()->GetMainFrame()->GetURL().ToString() + "#x");
         }, [](const RecordingClient& client) { return isGreen(client.pixel(160, 100)) && client.title() == "done"; }},
        {"its user goes back onto an entry the page added", "/busy", [](CefRefPtr<RecordingClient> client, const PageServer&) {
             ASSERT_TRUE(runUntil([&]() { return client->browser()->CanGoBack(); }, 30)) << describe(client);
             client->browser()->GoBack();
         }, [](const RecordingClient& client) { return isGreen(client.pixel(160, 100)) && client.title() == "done"; }},
    };
    for(const HealthyPage& c : cases) {
        SCOPED_TRACE(c.what);
        CefRefPtr<RecordingClient> client = new DownloadHoldingClient();
        clients_ = {client};
        ASSERT_TRUE(openBrowser(client, server_.url(c.path)));
        ASSERT_TRUE(runUntil([&]() { return client->title() == "drawn" && isWhite(client->pixel(160, 100)); }, 120)) << describe(client);
        c.act(client, server_);
        EXPECT_TRUE(runUntil([&]() { return c.done(*client); }, 120)) << describe(client);
        for(const std::string& entry : client->log()) {
            EXPECT_NE(entry.rfind("OnLoadError", 0), 0u) << describe(client);
        }
        closeBrowser(client);
    }
}

// Once its site says go (asked again when Stop cuts the question short),
// runs one task longer than the hung time, then turns green; a press makes
// it loop for good. On load it adds a history entry.
const char* const TaskOnGoPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "const poll = () => fetch('/go').then((answer) => answer.text()).then((text) => {"
    "  if (text != 'go') { setTimeout(poll, 100); return; }"
    "  const end = Date.now() + 8000; while (Date.now() < end) {}"
    "  document.body.style.background = '#0f0'; document.title = 'done';"
    "}, () => setTimeout(poll, 100));"
    "addEventListener('mousedown', () => { while (true) {} });"
    "if (!location.search) { history.pushState({}, '', '?pushed'); }"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'ready'; poll(); }));"
    "</script></body></html>";

const char* const EndedText = "the page stopped responding and was ended; reload it to open it again";

struct NavigationOutcome {
    const char* what;
    // The user's navigation, run to its end: the page at /tasks shows after it.
    void (*navigate)(CefRefPtr<RecordingClient> client, const PageServer& server);
};

bool showsError(const RecordingClient& client, const std::string& text) {
    const std::vector<std::string>& texts = client.errorTexts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

void typeAddress(CefRefPtr<RecordingClient> client, const std::string& url) {
    client->browser()->GetMainFrame()->LoadURL(url);
}

// Does what the user does, then waits until the browser reports the entry once more.
void thenAwait(CefRefPtr<RecordingClient> client, const std::function<void()>& act, const std::string& entry) {
    size_t before = std::count(client->log().begin(), client->log().end(), entry);
    act();
    ASSERT_TRUE(runUntil([&]() { return (size_t)std::count(client->log().begin(), client->log().end(), entry) > before; }, 60))
        << entry << ": " << describe(client);
}

// Every way a navigation of the user's ends pays what the page owed for it:
// the page may then run a task longer than the hung time with nobody using
// it, and a page that hangs afterwards is still found. Before, a typed
// mailto: or javascript: address stayed owed, and the task was ended.
class EngineNavigationOutcomes : public OneProcessEngineTest {
protected:
    void SetUp() override {
        startEngine(std::to_string(HungSeconds));
        server_.setRoute("/go", [go = go_](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            response.send() << (*go ? "go" : "wait");
        });
        serveSilently();
        server_.setRoute("/nothing", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
            response.send();
        });
        server_.setRoute("/download", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            response.setContentType("application/octet-stream");
            response.set("Content-Disposition", "attachment; filename=\"held.bin\"");
            response.send() << std::string(1000, 'x');
        });
        server_.setPage("/tasks", TaskOnGoPage);
    }

    // The page at /tasks, ready and drawn, with the entry it added, or null.
    // Under load the headless shell now and then leaves a page undrawn, and
    // its browser opens it again without its history (engine/README.md);
    // such a browser gives way to a new one.
    CefRefPtr<RecordingClient> openDrawnTasksPage() {
        for(int opened = 0; opened < MostBrowsersOpened; ++opened) {
            CefRefPtr<RecordingClient> client = new DownloadHoldingClient();
            clients_ = {client};
            if(!openBrowser(client, server_.url("/tasks")) ||
               !runUntil([&]() { return client->title() == "ready" && isWhite(client->pixel(160, 100)); }, 120)) {
                ADD_FAILURE() << describe(client);
                return nullptr;
            }
            if(static_cast<engine::Browser*>(client->browser().get())->pagesOpenedAgain() == 0) {
                return client;
            }
            closeBrowser(client);
        }
        ADD_FAILURE() << "each page opened was left undrawn";
        return nullptr;
    }

    static constexpr int HungSeconds = 5;
    static constexpr int MostBrowsersOpened = 3;
    std::shared_ptr<std::atomic<bool>> go_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(EngineNavigationOutcomes, EveryEndOfANavigationPaysItsDebt) {
    const NavigationOutcome cases[] = {
        {"a new document", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             std::string again = server.url("/tasks?again");
             thenAwait(client, [&]() { typeAddress(client, again); }, "OnLoadEnd " + again + " 200");
         }},
        {"a move within the page", [](CefRefPtr<RecordingClient> client, const PageServer&) {
             std::string moved = client->browser()->GetMainFrame()->GetURL().ToString() + "#x";
             thenAwait(client, [&]() { typeAddress(client, moved); }, "OnAddressChange " + moved);
         }},
        {"back onto an entry the page added", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             ASSERT_TRUE(runUntil([&]() { return client->browser()->CanGoBack(); }, 30)) << describe(client);
             thenAwait(client, [&]() { client->browser()->GoBack(); }, "OnAddressChange " + server.url("/tasks"));
         }},
        {"a failed request, then back", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             typeAddress(client, "http://127.0.0.1:1/");
             ASSERT_TRUE(runUntil([&]() {
                 return client->logged("OnLoadError -312 http://127.0.0.1:1/ main") && client->title() == "http://127.0.0.1:1/" &&
                        !client->browser()->IsLoading() && client->browser()->CanGoBack();
             }, 30)) << describe(client);
             thenAwait(client, [&]() { client->browser()->GoBack(); }, "OnLoadEnd " + server.url("/tasks?pushed") + " 200");
         }},
        {"an address Chromium refuses", [](CefRefPtr<RecordingClient> client, const PageServer&) { typeAddress(client, "http://[::1"); }},
        {"mailto:", [](CefRefPtr<RecordingClient> client, const PageServer&) { typeAddress(client, "mailto:someone@example.org"); }},
        {"javascript:", [](CefRefPtr<RecordingClient> client, const PageServer&) { typeAddress(client, "javascript:void(0)"); }},
        {"another external protocol's address", [](CefRefPtr<RecordingClient> client, const PageServer&) { typeAddress(client, "news:example"); }},
        {"a download its user never answers", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             typeAddress(client, server.url("/download"));
             ASSERT_TRUE(runUntil([&]() { return !static_cast<DownloadHoldingClient&>(*client).held.empty(); }, 60));
         }},
        {"an answer without content", [](CefRefPtr<RecordingClient> client, const PageServer& server) { typeAddress(client, server.url("/nothing")); }},
        {"replaced by another navigation", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             typeAddress(client, server.url("/silent"));
             idle(1000);
             std::string again = server.url("/tasks?again");
             thenAwait(client, [&]() { typeAddress(client, again); }, "OnLoadEnd " + again + " 200");
         }},
        {"Stop", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             typeAddress(client, server.url("/silent"));
             idle(1000);
             client->browser()->StopLoad();
         }},
        {"a crash, then reload", [](CefRefPtr<RecordingClient> client, const PageServer& server) {
             typeAddress(client, "chrome://crash");
             ASSERT_TRUE(runUntil([&]() { return showsError(*client, "the page crashed; reload it to open it again"); }, 30)) << describe(client);
             thenAwait(client, [&]() { client->browser()->Reload(); }, "OnLoadEnd " + server.url("/tasks?pushed") + " 200");
         }},
    };
    for(const NavigationOutcome& c : cases) {
        SCOPED_TRACE(c.what);
        *go_ = false;
        CefRefPtr<RecordingClient> client = openDrawnTasksPage();
        ASSERT_NE(client, nullptr);
        c.navigate(client, server_);
        ASSERT_TRUE(runUntil([&]() { return client->title() == "ready"; }, 60)) << describe(client);
        idle(1000);
        *go_ = true;
        EXPECT_TRUE(runUntil([&]() { return client->title() == "done" && isGreen(client->pixel(160, 100)); }, 120)) << describe(client);
        EXPECT_FALSE(showsError(*client, EndedText)) << describe(client);

        clickAt(client->browser()->GetHost(), 160, 100);
        EXPECT_TRUE(runUntil([&]() { return showsError(*client, EndedText); }, 60)) << "a page hung afterwards is not found: " << describe(client);
        closeBrowser(client);
    }
}

// A card its user drags onto a zone: the title tells whether the drag has
// begun (the browser's first drag event), then whether it was dropped
// there, and the drag's effect.
const char* const DragPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'>"
    "<div id=card draggable=true style='position:absolute;left:20px;top:20px;width:60px;height:40px;background:#f80'></div>"
    "<div id=zone style='position:absolute;left:200px;top:20px;width:100px;height:150px;background:#ccc'></div><script>"
    "let dropped = false, entered = false;"
    "zone.addEventListener('dragover', (e) => e.preventDefault());"
    "zone.addEventListener('drop', (e) => { e.preventDefault(); dropped = true; });"
    "card.addEventListener('dragstart', () => { entered = false; document.title = 'dragging'; });"
    "addEventListener('dragenter', () => { if (!entered) { entered = true; document.title = 'moving'; } }, true);"
    "card.addEventListener('dragend', (e) => {"
    "  document.title = !entered ? 'not begun' : (dropped ? 'dropped ' : 'ended ') + e.dataTransfer.dropEffect;"
    "});"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'drawn'; }));"
    "</script></body></html>";

// Pages that their user acts on while they owe an answer: none is ended,
// and nothing the user does is undone.
class EnginePagesInUse : public OneProcessEngineTest {
protected:
    void SetUp() override {
        startEngine(std::to_string(PageHungSeconds));
        serveSilently();
    }

    // Presses on the drag page's card and moves it a little until the drag
    // has begun. Under heavy load the headless shell now and then begins a
    // drag in the page's renderer but never in the browser (no drag event
    // follows, with or without the watch asking anything): the card is let
    // go and taken again, a few times at most; whether a drag began.
    static bool beginDrag(CefRefPtr<CefBrowserHost> host, const RecordingClient& page) {
        for(int attempt = 0; attempt < 5; ++attempt) {
            host->SendMouseMoveEvent({50, 40, 0}, false);
            host->SendMouseClickEvent({50, 40, 0}, MBT_LEFT, false, 1);
            for(int step = 1; step <= 3; ++step) {
                host->SendMouseMoveEvent({50 + step * 2, 40, EVENTFLAG_LEFT_MOUSE_BUTTON}, false);
                idle(100);
            }
            for(int wait = 0; wait < 20 && page.title() != "moving"; ++wait) {
                idle(100);
            }
            if(page.title() == "moving") {
                return true;
            }
            host->SendMouseClickEvent({56, 40, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
            idle(500);
        }
        return false;
    }
};

// Animates, and from its first frame runs tasks of 7.5 s, 2.8 s apart,
// counting them in its title.
const char* const AnimatedLongTasksPage =
    "<html><head><title>0</title></head><body style='margin:0;background:#fff'><script>"
    "let tasks = 0;"
    "const animate = () => { document.body.style.background = 'hsl(' + Date.now() / 10 % 360 + ',80%,50%)'; requestAnimationFrame(animate); };"
    "const task = () => { const end = Date.now() + 7500; while (Date.now() < end) {} document.title = String(++tasks); setTimeout(task, 2800); };"
    "requestAnimationFrame(() => { animate(); setTimeout(task, 0); });"
    "</script></body></html>";

// Its user clicks it every 3 s, moving the mouse a little after each
// release, as a user does. A page that has held its process through a long
// turn lets the others go first for a while, and gets no frame meanwhile; a
// move then waits for its next frame, here past the next task. Before, such
// a move counted as input its renderer left unacknowledged, and the page,
// whose every task is shorter than the hung time, was ended (28.1 s in).
TEST_F(EnginePagesInUse, APageOfLongTasksClickedAllTheWhileIsNeverEnded) {
    server_.setPage("/beside", BlueOnClickPage);
    server_.setPage("/tasks", AnimatedLongTasksPage);
    CefRefPtr<RecordingClient> beside = new RecordingClient(320, 200);
    CefRefPtr<RecordingClient> busy = new RecordingClient(320, 200);
    clients_ = {beside, busy};
    ASSERT_TRUE(openBrowser(beside, server_.url("/beside")));
    ASSERT_TRUE(openBrowser(busy, otherSite(server_.url("/tasks"))));
    CefRefPtr<CefBrowserHost> host = busy->browser()->GetHost();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    while(std::chrono::steady_clock::now() < end && !showsError(*busy, EndedText)) {
        idle(3000);
        clickAt(host, 160, 100);
        host->SendMouseMoveEvent({162, 101, 0}, false);
    }
    EXPECT_FALSE(showsError(*busy, EndedText)) << describe(busy);
    EXPECT_GE(std::stoi(busy->title()), 3) << describe(busy);
    closeBrowser(beside);
    closeBrowser(busy);
}

// The watch's question, the cancel of a drag, ends a drag under way
// (measured). A page whose user has typed the address of a server that
// never answers owes that navigation while it still shows, and was asked
// every 3 s; its user's drag meanwhile ended at the next question.
TEST_F(EnginePagesInUse, ADragItsUserHoldsIsNotEndedByTheWatch) {
    server_.setPage("/drag", DragPage);
    CefRefPtr<RecordingClient> dragged = new RecordingClient(320, 200);
    clients_ = {dragged};
    ASSERT_TRUE(openBrowser(dragged, server_.url("/drag")));
    ASSERT_TRUE(runUntil([&]() { return dragged->title() == "drawn"; }, 120)) << describe(dragged);
    dragged->browser()->GetMainFrame()->LoadURL(server_.url("/silent"));
    idle(1000);
    CefRefPtr<CefBrowserHost> host = dragged->browser()->GetHost();
    ASSERT_TRUE(beginDrag(host, *dragged)) << "Chromium began no drag: " << describe(dragged);
    // Into the zone over 6 s, the button held.
    for(int step = 1; step <= 30; ++step) {
        host->SendMouseMoveEvent({50 + step * 7, 40 + step * 2, EVENTFLAG_LEFT_MOUSE_BUTTON}, false);
        idle(200);
    }
    host->SendMouseClickEvent({260, 100, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);
    ASSERT_TRUE(runUntil([&]() { return dragged->title().rfind("dropped", 0) == 0 || dragged->title().rfind("ended", 0) == 0; }, 60))
        << describe(dragged);
    EXPECT_EQ(dragged->title(), "dropped copy") << describe(dragged);
    EXPECT_FALSE(showsError(*dragged, EndedText)) << describe(dragged);
    closeBrowser(dragged);
}

// Opens an animating popup on its first press; each later press tells the
// server, then runs a task of 15 s, after which the page turns green.
const char* const OpenerWithLongTaskPage =
    "<html><head><title>loading</title></head><body style='margin:0;background:#fff'><script>"
    "let popup = null;"
    "addEventListener('mousedown', () => {"
    "  if (!popup) { popup = window.open('/animating', 'animating'); document.title = 'opened'; return; }"
    "  setTimeout(() => {"
    "    const started = new XMLHttpRequest(); started.open('GET', '/task-started', false); started.send();"
    "    const end = Date.now() + 15000; while (Date.now() < end) {}"
    "    document.body.style.background = '#0f0'; document.title = 'done';"
    "  }, 0);"
    "});"
    "requestAnimationFrame(() => requestAnimationFrame(() => { document.title = 'opener'; }));"
    "</script></body></html>";

const char* const AnimatingPage =
    "<html><head><title>animating</title></head><body style='margin:0'><script>"
    "let n = 0; const frame = () => { document.body.style.background = n++ % 2 ? '#00f' : '#0f0'; requestAnimationFrame(frame); };"
    "requestAnimationFrame(frame);"
    "</script></body></html>";

class EngineClosedPopups : public OneProcessEngineTest {
protected:
    // The default hung time, far longer than the opener's task.
    void SetUp() override { startEngine(""); }
};

// A popup shares its opener's renderer. Before, closing it while its frame
// waited for that renderer stopped the renderer's script, the opener's task,
// and then crashed it.
TEST_F(EngineClosedPopups, APopupClosedDuringItsOpenersTaskLeavesTheTaskToEnd) {
    server_.setPage("/opener", OpenerWithLongTaskPage);
    server_.setPage("/animating", AnimatingPage);
    CefRefPtr<RecordingClient> opener = new RecordingClient(320, 200);
    opener->acceptPopups(true);
    clients_ = {opener};
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener" && isWhite(opener->pixel(160, 100)); }, 120)) << describe(opener);
    clickAt(opener->browser()->GetHost(), 160, 100);
    ASSERT_TRUE(runUntil([&]() { return !opener->popups().empty() && opener->popups()[0]->paints() > 0; }, 120)) << describe(opener);
    CefRefPtr<RecordingClient> popup = opener->popups()[0];
    clients_.push_back(popup);

    auto taskStarted = std::make_shared<std::atomic<bool>>(false);
    server_.setRoute("/task-started", [taskStarted](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        *taskStarted = true;
        response.send() << "started";
    });
    clickAt(opener->browser()->GetHost(), 160, 100);
    ASSERT_TRUE(runUntil([&]() { return taskStarted->load(); }, 60)) << describe(opener);
    idle(3000);
    popup->browser()->GetHost()->CloseBrowser(true);
    ASSERT_TRUE(runUntil([&]() { return popup->closed(); })) << describe(popup);

    EXPECT_TRUE(runUntil([&]() { return opener->title() == "done" && isGreen(opener->pixel(160, 100)); }, 120)) << describe(opener);
    EXPECT_FALSE(opener->logged("OnLoadError -2 " + server_.url("/opener") + " main")) << describe(opener);
}

}
}
