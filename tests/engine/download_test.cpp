// Downloads: the download handler decides whether and where a download goes;
// nothing appears at the chosen path before the file is complete, a
// download that is refused or cancelled leaves no file anywhere, and the
// engine's folder is looked through by one sweep at a time.

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>
#include <Poco/Net/HTTPServerResponse.h>

#include "browsers/browser_engine.hpp"
#include "cef_task.hpp"
#include "page/download_tracker.hpp"
#include "engine_test_support.hpp"
#include "temp_dir.hpp"

namespace enginetest {
namespace {

// Holds back the second half of a download until opened; records whether
// the browser abandoned it, and whether the server has ended its answer.
class Transfer {
public:
    void open() { open_ = true; }
    bool isOpen() const { return open_; }
    void abandon() { abandoned_ = true; }
    bool abandoned() const { return abandoned_; }
    void end() { ended_ = true; }
    bool ended() const { return ended_; }
    void sent(size_t bytes) { sentBytes_ += (int64_t)bytes; }
    int64_t sentBytes() const { return sentBytes_; }

private:
    std::atomic<bool> open_{false};
    std::atomic<bool> abandoned_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int64_t> sentBytes_{0};
};

// Waits until the transfer opens; false when the browser closes the connection
// first (or after a minute, so that a failed test cannot hang the server).
bool waitUntilOpen(Poco::Net::HTTPServerRequest& request, const Transfer& transfer) {
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while(!transfer.isOpen()) {
        bool readable = socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ);
        if((readable && socket.available() == 0) || std::chrono::steady_clock::now() > deadline) {
            return false;
        }
    }
    return true;
}

// A file of the given size whose bytes are not all alike.
std::string fileContent(size_t size) {
    std::string ret(size, '\0');
    for(size_t i = 0; i < size; ++i) {
        ret[i] = (char)('a' + (i * 7 + i / 251) % 26);
    }
    return ret;
}

// Sends head at once and the rest of the page once released (or after a
// minute): the page's script then runs well after its title was parsed.
Route pageInTwoParts(std::string head, std::string rest, std::shared_future<void> released) {
    return [head = std::move(head), rest = std::move(rest), released](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setContentType("text/html");
        std::ostream& out = response.send();
        out << head << std::flush;
        released.wait_for(std::chrono::minutes(1));
        out << rest << std::flush;
    };
}

// Sends the first half of the content, then, once the transfer is open, the
// rest in small pieces; with an unknown length the response is chunked.
Route downloadRoute(std::string content, bool knownLength, std::shared_ptr<Transfer> transfer) {
    return [content = std::move(content), knownLength, transfer](Poco::Net::HTTPServerRequest& request,
                                                                 Poco::Net::HTTPServerResponse& response) {
        response.setContentType("application/octet-stream");
        response.set("Content-Disposition", "attachment; filename=\"report.bin\"");
        if(knownLength) {
            response.setContentLength((std::streamsize)content.size());
        } else {
            response.setChunkedTransferEncoding(true);
        }
        std::ostream& out = response.send();
        size_t half = content.size() / 2;
        out.write(content.data(), (std::streamsize)half).flush();
        if(!waitUntilOpen(request, *transfer)) {
            transfer->abandon();
            return;
        }
        for(size_t at = half; at < content.size() && out.good(); at += 16384) {
            out.write(content.data() + at, (std::streamsize)std::min<size_t>(16384, content.size() - at)).flush();
        }
        if(!out.good()) {
            transfer->abandon();
        }
    };
}

// Sends 60 kB of a 1 MB file and, once the transfer opens, ends the answer
// there. Every later request (Chromium starting the download again) is held
// until the browser gives it up, and counted.
Route cutDownloadRoute(std::shared_ptr<Transfer> transfer, std::shared_ptr<std::atomic<int>> retries) {
    return [transfer, retries, first = std::make_shared<std::atomic<bool>>(true)](Poco::Net::HTTPServerRequest& request,
                                                                                 Poco::Net::HTTPServerResponse& response) {
        if(!first->exchange(false)) {
            ++*retries;
            Transfer never;
            waitUntilOpen(request, never);
            return;
        }
        response.setContentType("application/octet-stream");
        response.set("Content-Disposition", "attachment; filename=\"report.bin\"");
        response.setContentLength(1 << 20);
        response.send() << fileContent(60000) << std::flush;
        waitUntilOpen(request, *transfer);
        transfer->end();
    };
}

// Bytes that no text has, so that Chromium, reading an answer's first bytes
// to decide its type, takes them for a file.
std::string binaryContent(size_t size) {
    std::string ret(size, '\0');
    for(size_t i = 0; i < size; ++i) {
        ret[i] = (char)(i * 7);
    }
    return ret;
}

// Sends the content as fast as the browser takes it (or at most at the pace
// given), or binary bytes without end when it is empty; counts what was sent.
Route streamRoute(std::string content, std::string contentType, std::string disposition, std::shared_ptr<Transfer> transfer,
                  int64_t bytesPerSecond = 0) {
    return [content = std::move(content), contentType = std::move(contentType), disposition = std::move(disposition), transfer,
            bytesPerSecond](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setContentType(contentType);
        if(!disposition.empty()) {
            response.set("Content-Disposition", disposition);
        }
        const bool endless = content.empty();
        if(endless) {
            response.setChunkedTransferEncoding(true);
        } else {
            response.setContentLength((std::streamsize)content.size());
        }
        const std::string piece = endless ? binaryContent(1 << 16) : "";
        std::ostream& out = response.send();
        const auto start = std::chrono::steady_clock::now();
        for(size_t at = 0; endless || at < content.size(); at += 1 << 16) {
            if(bytesPerSecond > 0) {
                std::this_thread::sleep_until(start + std::chrono::microseconds(transfer->sentBytes() * 1000000 / bytesPerSecond));
            }
            std::string_view next = endless ? std::string_view(piece) : std::string_view(content).substr(at, 1 << 16);
            if(!out.write(next.data(), (std::streamsize)next.size()).flush()) {
                transfer->abandon();
                return;
            }
            transfer->sent(next.size());
        }
        transfer->end();
    };
}

struct Update {
    bool inProgress;
    bool complete;
    bool canceled;
    int percent;
    int64_t receivedBytes;
    std::string fullPath;
    std::string name;
};

class DownloadingClient : public RecordingClient, public CefDownloadHandler {
public:
    DownloadingClient() : RecordingClient(320, 240) {}

    CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return handles_ ? this : nullptr; }
    bool CanDownload(CefRefPtr<CefBrowser>, const CefString&, const CefString&) override {
        ++canDownloadCalls_;
        return allows_;
    }
    void OnBeforeDownload(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString& suggestedName,
                          CefRefPtr<CefBeforeDownloadCallback> callback) override {
        suggestedName_ = suggestedName.ToString();
        pending_.push_back(callback);
    }
    void OnDownloadUpdated(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem> item,
                           CefRefPtr<CefDownloadItemCallback> callback) override {
        updates_.push_back({item->IsInProgress(), item->IsComplete(), item->IsCanceled(), item->GetPercentComplete(),
                            item->GetReceivedBytes(), item->GetFullPath().ToString(), item->GetSuggestedFileName().ToString()});
        if(cancelWhenRunning_ && item->IsInProgress()) {
            callback->Cancel();
        }
    }
    bool OnBeforePopup(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, const CefString&, WindowOpenDisposition, bool,
                       const CefPopupFeatures&, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client, CefBrowserSettings&,
                       CefRefPtr<CefDictionaryValue>&, bool*) override {
        popup_ = new DownloadingClient();
        windowInfo.SetAsWindowless(0);
        client = popup_;
        return false;
    }

    bool announced() const { return !suggestedName_.empty(); }
    bool ended() const { return !updates_.empty() && !updates_.back().inProgress; }
    // Continues the oldest download that waits.
    void continueTo(const std::filesystem::path& path) {
        CefRefPtr<CefBeforeDownloadCallback> callback = pending_.front();
        pending_.erase(pending_.begin());
        callback->Continue(path.string(), false);
    }

    bool handles_ = true;
    bool allows_ = true;
    bool cancelWhenRunning_ = false;
    int canDownloadCalls_ = 0;
    std::string suggestedName_;
    // The downloads that wait, oldest first.
    std::vector<CefRefPtr<CefBeforeDownloadCallback>> pending_;
    std::vector<Update> updates_;
    CefRefPtr<DownloadingClient> popup_;

    IMPLEMENT_REFCOUNTING(DownloadingClient);
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string describeUpdates(const std::vector<Update>& updates) {
    std::string ret = "updates:";
    for(const Update& update : updates) {
        const char* state = update.inProgress ? "in progress" : update.complete ? "complete" : update.canceled ? "canceled" : "interrupted";
        ret += std::string("\n  ") + state + " " + std::to_string(update.percent) + "% " + std::to_string(update.receivedBytes) +
               " bytes " + update.fullPath + " named " + update.name;
    }
    return ret;
}

bool engineFolderEmpty() {
    std::error_code ignored;
    return std::filesystem::is_empty(engine::BrowserEngine::current()->downloads().folder(), ignored);
}

class EngineDownload : public EngineTest {
protected:
    EngineDownload() { server_.setRoute("/report.bin", downloadRoute(content_, true, transfer_)); }
    ~EngineDownload() override {
        transfer_->open();
        std::error_code ignored;
        std::filesystem::remove(target_, ignored);
    }

    // Opens a browser of the client and has it navigate to the download.
    void startDownload(const CefRefPtr<DownloadingClient>& client, const std::string& path = "/report.bin") {
        server_.setPage("/start", "<html><head><title>start</title></head></html>");
        ASSERT_TRUE(openBrowser(client, server_.url("/start")));
        ASSERT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
        client->browser()->GetMainFrame()->LoadURL(server_.url(path));
    }

    const std::string content_ = fileContent(1 << 20);
    std::shared_ptr<Transfer> transfer_ = std::make_shared<Transfer>();
    std::shared_ptr<TempDir> folder_ = std::make_shared<TempDir>();
    const std::filesystem::path target_ = folder_->path() / "chosen.bin";
};

TEST_F(EngineDownload, AcceptedDownloadAppearsAtTheChosenPathOnlyWhenComplete) {
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    startDownload(client);
    ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
    EXPECT_EQ(client->suggestedName_, "report.bin");
    EXPECT_TRUE(client->updates_.empty()) << describeUpdates(client->updates_);
    EXPECT_FALSE(std::filesystem::exists(target_));

    client->continueTo(target_);
    ASSERT_TRUE(runUntil([&]() { return !client->updates_.empty(); })) << describeUpdates(client->updates_);
    EXPECT_TRUE(client->updates_[0].inProgress);
    EXPECT_EQ(client->updates_[0].fullPath, target_.string());
    EXPECT_FALSE(std::filesystem::exists(target_));

    transfer_->open();
    ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
    EXPECT_TRUE(client->updates_.back().complete) << describeUpdates(client->updates_);
    EXPECT_EQ(client->updates_.back().percent, 100);
    EXPECT_EQ(client->updates_.back().fullPath, target_.string());
    EXPECT_TRUE(readFile(target_) == content_) << "the file at the chosen path differs from the one served";
    EXPECT_TRUE(engineFolderEmpty());
    closeBrowser(client);
}

struct ProgressCase {
    const char* name;
    bool knownLength;
    // The percentage while running: -1 when the total is unknown.
    int halfwayPercent;
};

TEST_F(EngineDownload, ProgressIsReportedUntilComplete) {
    const ProgressCase cases[] = {
        {"known length", true, 50},
        {"unknown length", false, -1},
    };
    for(const ProgressCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        server_.setRoute("/report.bin", downloadRoute(content_, testCase.knownLength, transfer));
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client);
        ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
        client->continueTo(target_);
        auto halfway = [&]() {
            return !client->updates_.empty() && client->updates_.back().receivedBytes == (int64_t)content_.size() / 2;
        };
        ASSERT_TRUE(runUntil(halfway)) << describeUpdates(client->updates_);
        EXPECT_TRUE(client->updates_.back().inProgress);
        EXPECT_EQ(client->updates_.back().percent, testCase.halfwayPercent);

        transfer->open();
        ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
        EXPECT_TRUE(client->updates_.back().complete) << describeUpdates(client->updates_);
        EXPECT_EQ(client->updates_.back().receivedBytes, (int64_t)content_.size());
        EXPECT_TRUE(readFile(target_) == content_);
        std::filesystem::remove(target_);
        closeBrowser(client);
    }
}

struct RefusalCase {
    const char* name;
    void (*prepare)(DownloadingClient& client);
    // What the handler does once asked; null when it is never asked.
    void (*answer)(DownloadingClient& client, const std::filesystem::path& target);
    bool reportsCancel;
};

TEST_F(EngineDownload, RefusedOrCancelledDownloadLeavesNoFile) {
    const RefusalCase cases[] = {
        {"no download handler", [](DownloadingClient& client) { client.handles_ = false; }, nullptr, false},
        {"CanDownload refuses", [](DownloadingClient& client) { client.allows_ = false; }, nullptr, false},
        {"callback released without Continue", [](DownloadingClient&) {},
         [](DownloadingClient& client, const std::filesystem::path&) { client.pending_.clear(); }, false},
        {"Continue without a path", [](DownloadingClient&) {},
         [](DownloadingClient& client, const std::filesystem::path&) { client.continueTo(""); }, false},
        {"Cancel while running", [](DownloadingClient& client) { client.cancelWhenRunning_ = true; },
         [](DownloadingClient& client, const std::filesystem::path& target) { client.continueTo(target); }, true},
    };
    for(const RefusalCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        server_.setRoute("/report.bin", downloadRoute(content_, true, transfer));
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        testCase.prepare(*client);
        startDownload(client);
        if(testCase.answer) {
            ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
            testCase.answer(*client, target_);
        }
        auto over = [&]() { return transfer->abandoned() && engineFolderEmpty() && client->ended() == testCase.reportsCancel; };
        ASSERT_TRUE(runUntil(over)) << describeUpdates(client->updates_);
        EXPECT_FALSE(std::filesystem::exists(target_));
        if(testCase.reportsCancel) {
            EXPECT_TRUE(client->updates_.back().canceled) << describeUpdates(client->updates_);
        }
        EXPECT_EQ(client->canDownloadCalls_, client->handles_ ? 1 : 0);
        closeBrowser(client);
    }
}

TEST_F(EngineDownload, DownloadThatCannotReachItsPathIsInterrupted) {
    transfer_->open();
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    startDownload(client);
    ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
    client->continueTo(folder_->path() / "missing" / "chosen.bin");

    ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
    const Update& last = client->updates_.back();
    EXPECT_FALSE(last.complete || last.canceled) << describeUpdates(client->updates_);
    EXPECT_TRUE(engineFolderEmpty());
    EXPECT_TRUE(std::filesystem::is_empty(folder_->path()));
    closeBrowser(client);
}

struct CutCase {
    const char* name;
    // Whether the handler continues the download before the server cuts it.
    bool continuedBeforeTheCut;
};

// Chromium starts a download that its server cut again from its first byte,
// five times over when the server offers no way to resume it: the handler
// hears at once that it was interrupted, and Chromium's attempts end.
TEST_F(EngineDownload, DownloadCutByItsServerIsInterruptedAtOnce) {
    const CutCase cases[] = {
        {"continued before the cut", true},
        {"continued after the cut", false},
    };
    for(const CutCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        auto retries = std::make_shared<std::atomic<int>>(0);
        // A path of its own: an attempt of the case before may still come.
        const std::string path = std::string("/cut-") + (testCase.continuedBeforeTheCut ? "early" : "late") + ".bin";
        server_.setRoute(path, cutDownloadRoute(transfer, retries));
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client, path);
        ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
        if(testCase.continuedBeforeTheCut) {
            client->continueTo(target_);
            ASSERT_TRUE(runUntil([&]() { return !client->updates_.empty(); })) << describeUpdates(client->updates_);
            transfer->open();
        } else {
            // The answer waits, cut, until the handler continues it.
            transfer->open();
            ASSERT_TRUE(runUntil([&]() { return transfer->ended(); }));
            client->continueTo(target_);
        }

        ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
        const Update& last = client->updates_.back();
        EXPECT_FALSE(last.complete || last.canceled) << describeUpdates(client->updates_);
        EXPECT_TRUE(runUntil([&]() { return engineFolderEmpty(); }));
        EXPECT_FALSE(std::filesystem::exists(target_));
        // No attempt after the one the server held.
        EXPECT_LE(*retries, 1);
        closeBrowser(client);
    }
}

struct ClosingCase {
    const char* name;
    // Whether the browser closes at once, before Chromium may have begun the download.
    bool atOnce;
};

TEST_F(EngineDownload, ClosingTheBrowserCancelsItsRunningDownload) {
    const ClosingCase cases[] = {
        {"closed once the download runs", false},
        {"closed right after it was continued", true},
    };
    for(const ClosingCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        server_.setRoute("/report.bin", downloadRoute(content_, true, transfer));
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client);
        ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
        client->continueTo(target_);
        if(!testCase.atOnce) {
            ASSERT_TRUE(runUntil([&]() { return !client->updates_.empty(); })) << describeUpdates(client->updates_);
        }

        closeBrowser(client);
        EXPECT_TRUE(client->ended());
        EXPECT_TRUE(client->updates_.back().canceled) << describeUpdates(client->updates_);
        EXPECT_TRUE(runUntil([&]() { return transfer->abandoned() && engineFolderEmpty(); }));
        EXPECT_FALSE(std::filesystem::exists(target_));
    }
}

TEST_F(EngineDownload, DownloadInACrossSiteFrameReachesTheBrowsersHandler) {
    transfer_->open();
    // The frame's page comes from another site, so it runs in a renderer of its own.
    std::string frameUrl = server_.url("/frame");
    frameUrl.replace(frameUrl.find("127.0.0.1"), 9, "localhost");
    server_.setPage("/frame", R"(<html><head><title>frame</title></head><body style="margin:0;background:#00ff00">
<a href="/report.bin" style="display:block;width:300px;height:200px">report</a></body></html>)");
    server_.setPage("/outer", R"(<html><head><title>outer</title></head><body style="margin:0">
<iframe src=")" + frameUrl + R"(" style="border:0;width:300px;height:200px"></iframe></body></html>)");
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    ASSERT_TRUE(openBrowser(client, server_.url("/outer")));
    // The frame takes clicks once it shows.
    ASSERT_TRUE(runUntil([&]() { return client->pixel(50, 50).g > 200 && client->pixel(50, 50).r < 50; })) << describe(client);
    client->browser()->GetHost()->SendMouseClickEvent({50, 50, 0}, MBT_LEFT, false, 1);
    client->browser()->GetHost()->SendMouseClickEvent({50, 50, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);

    ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
    client->continueTo(target_);
    ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
    EXPECT_TRUE(client->updates_.back().complete) << describeUpdates(client->updates_);
    EXPECT_TRUE(readFile(target_) == content_);
    closeBrowser(client);
}

TEST_F(EngineDownload, DownloadInAPopupReachesThePopupsHandler) {
    transfer_->open();
    // The page comes in two parts: its title is parsed long before its
    // script listens, and the title the script sets tells that it does.
    std::promise<void> titleParsed;
    server_.setRoute("/opener", pageInTwoParts("<html><head><title>loading</title></head>\n", R"(<body style="margin:0">
<div id="open" style="width:300px;height:200px"></div>
<script>
document.getElementById('open').addEventListener('click', () => window.open('/report.bin', 'popup', 'width=300,height=200'));
document.title = 'opener';
</script></body></html>)", titleParsed.get_future().share()));
    CefRefPtr<DownloadingClient> opener = new DownloadingClient();
    ASSERT_TRUE(openBrowser(opener, server_.url("/opener")));
    bool parsed = runUntil([&]() { return opener->title() == "loading"; });
    titleParsed.set_value();
    ASSERT_TRUE(parsed) << describe(opener);
    ASSERT_TRUE(runUntil([&]() { return opener->title() == "opener"; })) << describe(opener);
    opener->browser()->GetHost()->SendMouseClickEvent({50, 50, 0}, MBT_LEFT, false, 1);
    opener->browser()->GetHost()->SendMouseClickEvent({50, 50, EVENTFLAG_LEFT_MOUSE_BUTTON}, MBT_LEFT, true, 1);

    ASSERT_TRUE(runUntil([&]() { return opener->popup_ && opener->popup_->announced(); })) << describe(opener);
    CefRefPtr<DownloadingClient> popup = opener->popup_;
    popup->continueTo(target_);
    ASSERT_TRUE(runUntil([&]() { return popup->ended(); })) << describeUpdates(popup->updates_);
    EXPECT_TRUE(popup->updates_.back().complete) << describeUpdates(popup->updates_);
    EXPECT_TRUE(readFile(target_) == content_);
    EXPECT_FALSE(opener->announced());
    closeBrowser(popup);
    closeBrowser(opener);
}

struct WaitingCase {
    const char* name;
    // Where the file is, and the page that starts its download (empty: the
    // browser goes to the file itself).
    const char* path;
    const char* page;
    const char* contentType;
    const char* disposition;
    // The name Chromium gives the finished file.
    const char* finalName;
};

// A download waits, unread, until the handler continues it: nothing of it is
// written meanwhile, and Chromium takes no more of it than it buffers; once
// continued, it completes under Chromium's name for it.
TEST_F(EngineDownload, WaitingDownloadIsWrittenOnlyOnceContinued) {
    const WaitingCase cases[] = {
        {"attachment in a hidden frame", "/report", R"(<iframe style="display:none" src="/report"></iframe>)",
         "application/octet-stream", "attachment; filename=\"report.bin\"", "report.bin"},
        {"address of a type that Chromium shows no page for", "/archive", "", "application/zip", "", "archive.zip"},
        {"answer to a form's post", "/posted",
         R"(<form method="post" action="/posted"><input name="a" value="b"></form><script>document.forms[0].submit()</script>)",
         "application/octet-stream", "attachment; filename=\"posted.bin\"", "posted.bin"},
        {"page of the site behind a link with the download attribute", "/named",
         R"(<a id="link" download="named.txt" href="/named">file</a><script>document.getElementById('link').click()</script>)",
         "text/html", "", "named.txt"},
    };
    // More than Chromium buffers.
    const std::string content = fileContent(24 << 20);
    for(const WaitingCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        server_.setRoute(testCase.path, streamRoute(content, testCase.contentType, testCase.disposition, transfer));
        std::string start = testCase.path;
        if(*testCase.page) {
            start += "-page";
            server_.setPage(start, testCase.page);
        }
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client, start);
        ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
        idle(1500);
        EXPECT_TRUE(engineFolderEmpty()) << "written while it waits";
        EXPECT_LT(transfer->sentBytes(), (int64_t)content.size()) << "taken whole while it waits";

        client->continueTo(target_);
        ASSERT_TRUE(runUntil([&]() { return client->ended(); }, 120)) << describeUpdates(client->updates_);
        EXPECT_TRUE(client->updates_.back().complete) << describeUpdates(client->updates_);
        EXPECT_EQ(client->updates_.back().name, testCase.finalName);
        EXPECT_TRUE(readFile(target_) == content) << "the file at the chosen path differs from the one served";
        std::filesystem::remove(target_);
        closeBrowser(client);
    }
}

struct LeavingCase {
    const char* name;
    bool closesTheBrowser;
};

// A waiting download goes with its page: when the page that started it
// navigates away or its browser closes, its answer is dropped unread; the
// handler hears at once that it was interrupted when its browser is still
// open, and continuing it later does nothing.
TEST_F(EngineDownload, WaitingDownloadGoesWithItsPage) {
    const LeavingCase cases[] = {
        {"the page navigates away", false},
        {"the browser closes", true},
    };
    for(const LeavingCase& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto transfer = std::make_shared<Transfer>();
        server_.setRoute("/report.bin", downloadRoute(content_, true, transfer));
        server_.setPage("/frame", R"(<iframe style="display:none" src="/report.bin"></iframe>)");
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client, "/frame");
        ASSERT_TRUE(runUntil([&]() { return client->announced(); })) << describe(client);
        idle(1000);
        EXPECT_TRUE(engineFolderEmpty()) << "written while it waits";

        if(testCase.closesTheBrowser) {
            closeBrowser(client);
        } else {
            client->browser()->GetMainFrame()->LoadURL(server_.url("/start"));
        }
        EXPECT_TRUE(runUntil([&]() { return transfer->abandoned() && engineFolderEmpty(); }));
        if(testCase.closesTheBrowser) {
            EXPECT_TRUE(client->updates_.empty()) << describeUpdates(client->updates_);
            continue;
        }
        ASSERT_TRUE(runUntil([&]() { return client->ended(); })) << describeUpdates(client->updates_);
        EXPECT_FALSE(client->updates_.back().complete || client->updates_.back().canceled) << describeUpdates(client->updates_);
        client->continueTo(target_);
        idle(500);
        EXPECT_EQ(client->updates_.size(), 1u) << describeUpdates(client->updates_);
        EXPECT_FALSE(std::filesystem::exists(target_));
        closeBrowser(client);
    }
}

// The bytes of the files in the engine's download folder.
int64_t engineFolderBytes() {
    int64_t ret = 0;
    std::error_code error;
    for(const auto& entry : std::filesystem::directory_iterator(engine::BrowserEngine::current()->downloads().folder(), error)) {
        std::error_code ignored;
        uintmax_t size = entry.file_size(ignored);
        ret += ignored ? 0 : (int64_t)size;
    }
    return ret;
}

// Downloads that Chromium decides on by the answers' first bytes (the answers
// do not say they are downloads) cannot wait unread: Chromium writes them
// while they wait, one or many, until together they would take more than the
// browser's share; then all are interrupted, their files removed, and the
// handler hears so at once.
TEST_F(EngineDownload, DownloadsWrittenWhileTheyWaitAreInterruptedTogetherAtTheirShare) {
    for(int downloads : {1, 4}) {
        SCOPED_TRACE(std::to_string(downloads) + " downloads");
        std::vector<std::shared_ptr<Transfer>> transfers;
        std::string frames;
        for(int index = 0; index < downloads; ++index) {
            auto transfer = std::make_shared<Transfer>();
            transfers.push_back(transfer);
            std::string path = "/noise-" + std::to_string(index);
            // 16 MiB/s together: a check of the share up to 250 ms late finds no more than its margin written meanwhile.
            server_.setRoute(path, streamRoute("", "text/plain", "", transfer, (16 << 20) / downloads));
            frames += R"(<iframe style="display:none" src=")" + path + R"("></iframe>)";
        }
        server_.setPage("/frames", frames);
        CefRefPtr<DownloadingClient> client = new DownloadingClient();
        startDownload(client, "/frames");
        int64_t peak = 0;
        auto allDropped = [&]() {
            peak = std::max(peak, engineFolderBytes());
            return std::all_of(transfers.begin(), transfers.end(), [](const auto& transfer) { return transfer->abandoned(); }) &&
                   engineFolderEmpty();
        };
        ASSERT_TRUE(runUntil(allDropped, 60)) << describeUpdates(client->updates_);
        int64_t sent = 0;
        for(const auto& transfer : transfers) {
            sent += transfer->sentBytes();
        }
        EXPECT_GE(sent, engine::DownloadTracker::MaxWaitingBytes - engine::DownloadTracker::ShareMargin);
        EXPECT_LE(peak, engine::DownloadTracker::MaxWaitingBytes) << (peak >> 20) << " MiB at most in the folder";
        ASSERT_TRUE(runUntil([&]() { return client->updates_.size() == (size_t)downloads; })) << describeUpdates(client->updates_);
        for(const Update& update : client->updates_) {
            EXPECT_FALSE(update.inProgress || update.complete || update.canceled) << describeUpdates(client->updates_);
        }
        client->continueTo(target_);
        idle(300);
        EXPECT_EQ(client->updates_.size(), (size_t)downloads) << describeUpdates(client->updates_);
        EXPECT_FALSE(std::filesystem::exists(target_));
        closeBrowser(client);
    }
}

// A page that starts more downloads than may wait gets the rest refused: their
// answers are dropped unread and the handler never hears of them.
TEST_F(EngineDownload, OnlySoManyDownloadsOfABrowserWait) {
    const int started = engine::DownloadTracker::MaxWaitingDownloads + 2;
    std::vector<std::shared_ptr<Transfer>> transfers;
    std::string frames;
    for(int index = 0; index < started; ++index) {
        auto transfer = std::make_shared<Transfer>();
        transfers.push_back(transfer);
        std::string path = "/file-" + std::to_string(index) + ".bin";
        server_.setRoute(path, downloadRoute(content_, true, transfer));
        // From two sites: Chromium opens at most six connections to one.
        std::string url = server_.url(path);
        if(index % 2 == 1) {
            url.replace(url.find("127.0.0.1"), 9, "localhost");
        }
        frames += R"(<iframe style="display:none" src=")" + url + R"("></iframe>)";
    }
    server_.setPage("/frames", frames);
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    startDownload(client, "/frames");
    auto refused = [&]() { return std::count_if(transfers.begin(), transfers.end(), [](const auto& transfer) { return transfer->abandoned(); }); };
    ASSERT_TRUE(runUntil([&]() { return refused() == started - engine::DownloadTracker::MaxWaitingDownloads; }))
        << client->pending_.size() << " downloads wait";
    EXPECT_EQ(client->pending_.size(), (size_t)engine::DownloadTracker::MaxWaitingDownloads);
    closeBrowser(client);
}

struct AnswerCase {
    int status;
    const char* contentType;
    const char* disposition;
    // Whether Chromium takes the answer for a download (measured on both binaries).
    bool isDownload;
};

// The engine holds exactly the answers that Chromium takes for downloads:
// pages of every kind show in the frame, and downloads wait unwritten.
TEST_F(EngineDownload, AnswersWaitExactlyWhenTheyAreDownloads) {
    const AnswerCase cases[] = {
        {200, "text/html", "", false},
        {200, "text/html", "inline; filename=\"page.html\"", false},
        {200, "text/html", "filename=\"page.html\"", false},
        {200, "text/html", "attachment", true},
        {200, "text/html", "Attachmentx; filename=page.html", true},
        {404, "text/html", "attachment", false},
        {200, "text/plain; charset=utf-8", "", false},
        {200, "text/x-python", "", false},
        {200, "text/csv", "", true},
        {200, "application/json", "", false},
        {200, "application/problem+json", "", false},
        {200, "application/xslt+xml", "", true},
        {200, "image/png", "", false},
        {200, "image/tiff", "", true},
        {200, "video/mp4", "", false},
        {200, "video/quicktime", "", true},
        {200, "application/zip", "", true},
        {200, "application/octet-stream, text/html", "", false},
        {200, "", "", false},
    };
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    server_.setPage("/start", "<html><head><title>start</title></head></html>");
    ASSERT_TRUE(openBrowser(client, server_.url("/start")));
    for(size_t index = 0; index < std::size(cases); ++index) {
        const AnswerCase& testCase = cases[index];
        SCOPED_TRACE(std::to_string(testCase.status) + " '" + testCase.contentType + "' '" + testCase.disposition + "'");
        std::string answer = "/answer-" + std::to_string(index);
        server_.setRoute(answer, [testCase](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
            response.setStatus((Poco::Net::HTTPResponse::HTTPStatus)testCase.status);
            if(*testCase.contentType) {
                response.setContentType(testCase.contentType);
            }
            if(*testCase.disposition) {
                response.set("Content-Disposition", testCase.disposition);
            }
            response.send() << "<html><body>the answer</body></html>" << std::flush;
        });
        std::string loaded = "loaded " + std::to_string(index);
        server_.setPage(answer + "-page", "<html><head><title>case</title></head><body><iframe src=\"" + answer +
                                              "\" onload=\"document.title = '" + loaded + "'\"></iframe></body></html>");
        client->pending_.clear();
        client->suggestedName_.clear();
        client->browser()->GetMainFrame()->LoadURL(server_.url(answer + "-page"));
        ASSERT_TRUE(runUntil([&]() { return client->announced() || client->title() == loaded; })) << describe(client);
        EXPECT_EQ(client->announced(), testCase.isDownload) << describe(client);
        idle(300);
        EXPECT_TRUE(engineFolderEmpty()) << "written while it waits";
    }
    closeBrowser(client);
}


// Answers that run for ever, counted as they start and as the browser drops them.
struct Streams {
    std::atomic<int> started{0};
    std::atomic<int> dropped{0};
    std::atomic<int64_t> sent{0};
};

// Binary bytes without end, as text: Chromium takes the answer for a file by its first bytes.
Route countedEndlessRoute(std::shared_ptr<Streams> streams) {
    return [streams](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        ++streams->started;
        response.setContentType("text/plain");
        response.setChunkedTransferEncoding(true);
        const std::string piece = binaryContent(1 << 16);
        std::ostream& out = response.send();
        while(out.write(piece.data(), (std::streamsize)piece.size()).flush()) {
            streams->sent += (int64_t)piece.size();
        }
        ++streams->dropped;
    };
}

// Frames whose answers are files written unasked, each removed within 60 ms
// of its making: Chromium begins a few of their downloads unannounced and
// reports nothing of them. None of them goes on, and no file is left.
TEST_F(EngineDownload, FramesRemovedAsTheirDownloadsBeginLeaveNoDownloadRunning) {
    auto streams = std::make_shared<Streams>();
    // Five servers: Chromium opens at most six connections to one.
    std::vector<std::unique_ptr<PageServer>> servers;
    std::string sites;
    for(int index = 0; index < 5; ++index) {
        servers.push_back(std::make_unique<PageServer>());
        for(int frame = 0; frame < 1000; ++frame) {
            servers.back()->setRoute("/noise-" + std::to_string(frame), countedEndlessRoute(streams));
        }
        sites += "'" + servers.back()->url("/noise-") + "',";
    }
    server_.setPage("/frames", "<script>const sites = [" + sites + "]; let n = 0;"
                               "setInterval(() => { if(n == 1000) return; const f = document.createElement('iframe');"
                               "f.style.display = 'none'; f.src = sites[n % 5] + n; const k = n++;"
                               "document.body.appendChild(f); setTimeout(() => f.remove(), k % 60); }, 5);</script>");
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    startDownload(client, "/frames");
    idle(5000);
    client->browser()->GetMainFrame()->LoadURL(server_.url("/start"));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
    closeBrowser(client);
    EXPECT_TRUE(runUntil([&]() { return streams->started == streams->dropped && engineFolderEmpty(); }, 20))
        << streams->dropped << " of " << streams->started << " answers dropped, " << (streams->sent >> 20) << " MiB sent, "
        << (engineFolderBytes() >> 20) << " MiB in the folder";
}

// Counts the listings of a folder: each opens it.
class FolderListings {
public:
    explicit FolderListings(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // Closes too, so that two listings never make one event.
        EXPECT_GE(inotify_add_watch(fd_, folder.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0) << folder;
    }
    ~FolderListings() { close(fd_); }

    // The listings so far.
    int count() {
        alignas(inotify_event) char events[4096];
        ssize_t length;
        while((length = read(fd_, events, sizeof events)) > 0) {
            for(ssize_t at = 0; at < length; at += (ssize_t)(sizeof(inotify_event) + ((const inotify_event*)(events + at))->len)) {
                const auto* event = (const inotify_event*)(events + at);
                count_ += (event->mask & IN_OPEN) != 0 && (event->mask & IN_ISDIR) != 0 && event->len == 0 ? 1 : 0;
            }
        }
        return count_;
    }

private:
    const int fd_;
    int count_ = 0;
};

// Stops every running Chromium process of the engine for the guard's life.
class ChromiumsStopped {
public:
    ChromiumsStopped() {
        for(const auto& chromium : engine::BrowserEngine::current()->chromiums()) {
            if(int pid = chromium->pid(); pid != 0) {
                pids_.push_back(pid);
                kill(pid, SIGSTOP);
            }
        }
    }
    ~ChromiumsStopped() {
        for(int pid : pids_) {
            kill(pid, SIGCONT);
        }
    }

private:
    std::vector<int> pids_;
};

// A sweep of the folder that Chromium leaves unanswered is given up; its
// answer, come late, starts no second sweep beside the one going on.
TEST_F(EngineDownload, ASweepGivenUpThenAnsweredLeavesOneSweepGoing) {
    CefRefPtr<DownloadingClient> client = new DownloadingClient();
    server_.setPage("/start", "<html><head><title>start</title></head></html>");
    ASSERT_TRUE(openBrowser(client, server_.url("/start")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
    engine::BrowserEngine* engine = engine::BrowserEngine::current();
    FolderListings listings(engine->downloads().folder());
    {
        ChromiumsStopped stopped;
        // A file that no download owns makes a sweep ask Chromium; it is
        // gone before the sweep is given up.
        const std::filesystem::path unowned = engine->downloads().folder() / "0badcafe-0000-4000-8000-000000000000";
        std::ofstream(unowned) << "unowned";
        int before = listings.count();
        ASSERT_TRUE(runUntil([&]() { return listings.count() > before; }));
        idle(2 * engine::DownloadTracker::FolderSweepMs);
        std::filesystem::remove(unowned);
        // Listings go on once the sweep is given up (one may have begun as the file came).
        int asked = listings.count();
        ASSERT_TRUE(runUntil([&]() { return listings.count() >= asked + 2; }, 30)) << "the sweep was never given up";
    }
    bool answered = false;
    engine->afterEveryChromiumAnswers([&]() { answered = true; });
    ASSERT_TRUE(runUntil([&]() { return answered; })) << "Chromium never answered again";

    // One sweep lists the folder at most once every FolderSweepMs.
    int before = listings.count();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(runUntil([&]() {
        listings.count();
        return std::chrono::steady_clock::now() - start > std::chrono::seconds(2);
    }));
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(listings.count() - before, elapsed / engine::DownloadTracker::FolderSweepMs + 2) << "in " << elapsed << " ms";
    closeBrowser(client);
}
}
}
