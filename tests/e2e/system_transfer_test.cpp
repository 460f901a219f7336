// Files between the web and the user: a site's download accepted in the
// control bar reaches the user's browser under a clean name, and a file the
// user posts to the plug-in's upload page reaches the site's form, under any
// name an old browser sends and whatever the host's locale.

#include "system_fixture.hpp"
#include "system_window_images.hpp"
#include "test_certificate.hpp"

#include <Poco/JSON/Array.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Exception.h>
#include <Poco/StreamCopier.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <thread>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour SiteGreen = {0, 200, 0};
const Colour LinkBlue = {0, 0, 230};
const Colour InterruptedRed = {255, 0, 0};

// The download button at the right end of the control bar of an 800 pixel wide window.
const int DownloadButtonX = 755;
const int DownloadButtonY = 10;
// The rows of the downloads' progress bars, under the download button.
const int ProgressBarTop = 18;
const int ProgressBarBottom = 23;

const char* const DownloadedText = "the site's report\n";
const char* const UploadedText = "the user's notes\n";

// A link or a file field over the top left corner of a green page.
std::string sitePage(const std::string& block) {
    return "<!DOCTYPE html><html><head><title>Transfer site</title><style>"
           "body { margin: 0; background: #00c800; }"
           "a, input { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }"
           "</style></head><body>" + block + "</body></html>";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A server of one file on 127.0.0.1: the handler answers each request, with
// its number (0 for the first), on a thread of the server's; it should end
// its answer once the server stops.
class FileServer {
public:
    using Handler = std::function<void(int number, Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse&,
                                       const std::atomic<bool>& stopping)>;

    explicit FileServer(Handler handler)
        : state_(std::make_shared<State>(std::move(handler))), socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        auto* params = new Poco::Net::HTTPServerParams();
        params->setKeepAlive(false);
        server_ = std::make_unique<Poco::Net::HTTPServer>(new Factory(state_), socket_, params);
        server_->start();
    }
    ~FileServer() {
        state_->stopping = true;
        server_->stopAll(true);
    }

    std::string url(const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(socket_.address().port()) + "/" + name;
    }
    int requests() const { return state_->requests; }

private:
    struct State {
        explicit State(Handler handler) : handler(std::move(handler)) {}
        const Handler handler;
        std::atomic<int> requests{0};
        std::atomic<bool> stopping{false};
    };

    class RequestHandler : public Poco::Net::HTTPRequestHandler {
    public:
        explicit RequestHandler(std::shared_ptr<State> state) : state_(std::move(state)) {}
        void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
            response.setKeepAlive(false);
            state_->handler(state_->requests++, request, response, state_->stopping);
        }

    private:
        std::shared_ptr<State> state_;
    };

    class Factory : public Poco::Net::HTTPRequestHandlerFactory {
    public:
        explicit Factory(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
            return new RequestHandler(state_);
        }

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
    Poco::Net::ServerSocket socket_;
    std::unique_ptr<Poco::Net::HTTPServer> server_;
};

// Holds the request until the browser gives it up or the server stops.
void holdUntilGivenUp(Poco::Net::HTTPServerRequest& request, const std::atomic<bool>& stopping) {
    Poco::Net::StreamSocket& socket = static_cast<Poco::Net::HTTPServerRequestImpl&>(request).socket();
    while(!stopping) {
        bool readable = socket.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ);
        if(readable && socket.available() == 0) {
            return;
        }
    }
}

// A 1 MB file whose first answer is cut after 60 kB; every later request for
// it (the browser trying again) is held until the browser gives it up.
FileServer::Handler cuttingFile() {
    return [](int number, Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response, const std::atomic<bool>& stopping) {
        if(number > 0) {
            holdUntilGivenUp(request, stopping);
            return;
        }
        response.setContentType("application/octet-stream");
        response.set("Content-Disposition", "attachment; filename=\"cut.bin\"");
        response.setContentLength(1 << 20);
        response.send() << std::string(60000, 'x') << std::flush;
    };
}

// What a streamed file's server could send, and whether the browser dropped it.
struct Stream {
    std::atomic<int64_t> sent{0};
    std::atomic<bool> dropped{false};
    // How many of its answers the browser dropped.
    std::atomic<int> drops{0};
};

// An attachment of the given size, or without end when it is 0, sent as fast
// as the browser takes it.
FileServer::Handler streamedFile(int64_t size, std::shared_ptr<Stream> stream) {
    return [size, stream](int, Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response, const std::atomic<bool>& stopping) {
        response.setContentType("application/octet-stream");
        response.set("Content-Disposition", "attachment; filename=\"big.bin\"");
        if(size > 0) {
            response.setContentLength(size);
        } else {
            response.setChunkedTransferEncoding(true);
        }
        const std::string piece(1 << 16, 'x');
        std::ostream& out = response.send();
        while(!stopping && (size == 0 || stream->sent < size)) {
            auto next = (std::streamsize)(size == 0 ? piece.size() : std::min<int64_t>((int64_t)piece.size(), size - stream->sent));
            if(!out.write(piece.data(), next).flush()) {
                stream->dropped = true;
                return;
            }
            stream->sent += next;
        }
    };
}

// An answer of binary bytes without end under a text type, at the pace
// given: the browser reads its first bytes, takes it for a file and writes it
// at once, unasked.
FileServer::Handler endlessSniffedFile(std::shared_ptr<Stream> stream, int64_t bytesPerSecond) {
    return [stream, bytesPerSecond](int, Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response,
                                    const std::atomic<bool>& stopping) {
        response.setContentType("text/plain");
        response.setChunkedTransferEncoding(true);
        std::string piece(1 << 16, '\0');
        for(size_t i = 0; i < piece.size(); ++i) {
            piece[i] = (char)(i * 7);
        }
        std::ostream& out = response.send();
        const auto start = std::chrono::steady_clock::now();
        for(int64_t sent = 0; !stopping; sent += (int64_t)piece.size()) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(sent * 1000000 / bytesPerSecond));
            if(!out.write(piece.data(), (std::streamsize)piece.size()).flush()) {
                ++stream->drops;
                return;
            }
            stream->sent += (int64_t)piece.size();
        }
    };
}

// The bytes of the files in the folder and below.
int64_t folderBytes(const std::filesystem::path& folder) {
    int64_t ret = 0;
    std::error_code error;
    for(auto entry = std::filesystem::recursive_directory_iterator(folder, error); !error && entry != std::filesystem::recursive_directory_iterator();
        entry.increment(error)) {
        std::error_code ignored;
        if(entry->is_regular_file(ignored)) {
            ret += (int64_t)entry->file_size(ignored);
        }
    }
    return ret;
}

// The bytes of the engine's download folders under the host's temporary folder.
int64_t engineDownloadBytes(const std::filesystem::path& hostTempDir) {
    int64_t ret = 0;
    std::error_code error;
    for(const auto& entry : std::filesystem::directory_iterator(hostTempDir, error)) {
        ret += folderBytes(entry.path() / "downloads");
    }
    return ret;
}

class FileTransfer : public SystemTest {
protected:
    FileTransfer() : folder_(std::filesystem::temp_directory_path() / ("wandelcroft-transfer-" + std::to_string(port_))) {
        std::filesystem::create_directories(folder_);
    }
    ~FileTransfer() override { std::filesystem::remove_all(folder_); }

    void openSite(BrowserPage& page, const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        ASSERT_NO_FATAL_FAILURE(startHost({}, environment));
        page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
        barHeight_ = waitForPageColour(page, 100, 50, LinkBlue, SiteGreen);
    }

    // Files of a finished download in the user's folder (not the partial ones).
    std::vector<std::string> finishedFiles() const {
        std::vector<std::string> names;
        for(const auto& entry : std::filesystem::directory_iterator(folder_)) {
            std::string name = entry.path().filename().string();
            if(!name.ends_with(".crdownload")) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Opens the site (the host with the environment), whose link opens the
    // file in a hidden frame, follows the link and waits until the control
    // bar offers the download.
    void startHiddenDownload(BrowserPage& page, const std::string& fileUrl,
                             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        site_.setPage("/", sitePage("<a href=\"" + fileUrl + "\" target=\"hidden\">file</a><iframe name=\"hidden\" style=\"display:none\"></iframe>"));
        ASSERT_NO_FATAL_FAILURE(openSite(page, environment));
        RGBImage withoutDownload = page.screenshot();
        page.click(100, barHeight_ + 50);
        ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
            << host_->output();
    }

    // Whether the host's temporary folder grows by more than the bytes within a few seconds.
    bool hostTempFolderGrows(int64_t bytes) {
        int64_t before = folderBytes(host_->tempDir());
        return waitFor([&]() { return folderBytes(host_->tempDir()) > before + bytes; }, 3);
    }

    // Clicks the page's file field and returns the target and address of the
    // plug-in's upload page that the click opens in a window of its own
    // (empty when none).
    std::pair<std::string, std::string> openUploadDialog(Chromium& chromium, BrowserPage& page) {
        std::vector<std::string> before;
        for(const auto& [target, url] : chromium.pages()) {
            before.push_back(target);
        }
        page.click(100, barHeight_ + 50);
        std::pair<std::string, std::string> dialog;
        EXPECT_TRUE(waitFor([&]() {
            for(const auto& [target, url] : chromium.pages()) {
                if(url.ends_with("/upload/") && std::find(before.begin(), before.end(), target) == before.end()) {
                    dialog = {target, url};
                }
            }
            return !dialog.first.empty();
        })) << "no upload page opened";
        return dialog;
    }

    // The user's files: downloads arrive here, uploads come from here.
    std::filesystem::path folder_;
    enginetest::RecordingPageServer fileSite_;
    int barHeight_ = 0;
};

TEST_F(FileTransfer, ADownloadAcceptedInTheControlBarReachesTheUserUnderACleanName) {
    enginetest::TestPage file;
    file.body = DownloadedText;
    file.contentType = "application/octet-stream";
    file.headers = {{"Content-Disposition", "attachment; filename=\"quarterly report (final).txt\""}};
    fileSite_.setPage("/report", file);
    site_.setPage("/", sitePage("<a href=\"" + fileSite_.url("/report") + "\">report</a>"));

    Chromium chromium;
    chromium.call("Browser.setDownloadBehavior", jsonObject({{"behavior", "allow"}, {"downloadPath", folder_.string()}}));
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));

    RGBImage withoutDownload = page.screenshot();
    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return fileSite_.requestCount("/report") > 0; })) << host_->output();
    // The button is there once the host has heard of the download.
    ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
        << host_->output();
    page.click(DownloadButtonX, DownloadButtonY);
    EXPECT_TRUE(waitFor([&]() { return !finishedFiles().empty(); })) << host_->output();
    EXPECT_EQ(finishedFiles(), std::vector<std::string>{"quarterly_report_final.txt"});
    EXPECT_EQ(readFile(folder_ / "quarterly_report_final.txt"), DownloadedText);
}

TEST_F(FileTransfer, ADownloadCutByItsServerLeavesTheControlBarAndNoWarningForAFileNeverWritten) {
    FileServer fileServer(cuttingFile());
    site_.setPage("/", sitePage("<a href=\"" + fileServer.url("cut.bin") + "\">file</a>"));
    Chromium chromium;
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));

    RGBImage withoutDownload = page.screenshot();
    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
        << host_->output();
    page.click(DownloadButtonX, DownloadButtonY);
    // Cut, the download leaves the bar at once, without waiting for the browser's own attempts to get it again.
    EXPECT_TRUE(waitFor([&]() { return sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
        << "requests for the file: " << fileServer.requests() << "\n" << host_->output();

    host_->sendSignal(SIGINT);
    EXPECT_EQ(host_->waitForExit(std::chrono::seconds(60)), std::optional<int>(0)) << host_->output();
    EXPECT_EQ(host_->output().find("Deleting file"), std::string::npos) << host_->output();
}

// The host's temporary folder holds nothing of a download that waits, and
// the download button still takes it whole to the user.
TEST_F(FileTransfer, ADownloadWaitsUnwrittenUntilAcceptedAndThenReachesTheUser) {
    const int64_t size = 24 << 20;
    auto stream = std::make_shared<Stream>();
    FileServer fileServer(streamedFile(size, stream));
    Chromium chromium;
    chromium.call("Browser.setDownloadBehavior", jsonObject({{"behavior", "allow"}, {"downloadPath", folder_.string()}}));
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(startHiddenDownload(page, fileServer.url("big.bin")));

    EXPECT_FALSE(hostTempFolderGrows(size / 2)) << "the download was written while it waited";
    EXPECT_LT(stream->sent, size) << "the download was taken whole while it waited";

    page.click(DownloadButtonX, DownloadButtonY);
    EXPECT_TRUE(waitFor([&]() { return finishedFiles() == std::vector<std::string>{"big.bin"}; })) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return std::filesystem::file_size(folder_ / "big.bin") == (uintmax_t)size; }));
}

// A download that nobody accepts costs the host's disk nothing, and goes
// when its window closes.
TEST_F(FileTransfer, ADownloadNobodyAcceptsIsNotWrittenAndGoesWithItsWindow) {
    auto stream = std::make_shared<Stream>();
    FileServer fileServer(streamedFile(0, stream));
    Chromium chromium;
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(startHiddenDownload(page, fileServer.url("endless.bin")));

    EXPECT_FALSE(hostTempFolderGrows(16 << 20)) << "the download was written while it waited";

    // Leaving the window's page closes the window.
    page.call("Page.navigate", jsonObject({{"url", "about:blank"}}));
    EXPECT_TRUE(waitFor([&]() { return stream->dropped.load(); })) << stream->sent << " bytes sent\n" << host_->output();
    EXPECT_TRUE(host_->running());
}

// What a window's downloads may hold on the host's disk while nobody has
// accepted them, as the README states it, and the margin below it at which
// they are dropped when they grow slowly.
const int64_t WindowDownloadShare = 64 << 20;
const int64_t WindowDownloadMargin = 4 << 20;

// Files that the browser writes unasked (it takes them for files by their
// first bytes) hold at most the window's share on disk together, then are
// dropped together and their files removed.
TEST_F(FileTransfer, FourEndlessDownloadsThatCannotWaitHoldAtMostTheWindowsShareOnDisk) {
    auto stream = std::make_shared<Stream>();
    // 16 MiB/s together: a check of the share up to 250 ms late finds no more than its margin written meanwhile.
    FileServer fileServer(endlessSniffedFile(stream, 4 << 20));
    std::string frames;
    for(int index = 0; index < 4; ++index) {
        frames += "<iframe style=\"display:none\" src=\"" + fileServer.url("noise-" + std::to_string(index)) + "\"></iframe>";
    }
    site_.setPage("/", sitePage("<a href=\"/\">home</a>" + frames));
    Chromium chromium;
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));

    // Until the browser has dropped all four, and for a minute at most.
    int64_t peak = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while(stream->drops < 4 || engineDownloadBytes(host_->tempDir()) > 0) {
        peak = std::max(peak, engineDownloadBytes(host_->tempDir()));
        if(std::chrono::steady_clock::now() > deadline) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GE(stream->sent, WindowDownloadShare - WindowDownloadMargin) << "the downloads never reached the share";
    EXPECT_LE(peak, WindowDownloadShare) << (peak >> 20) << " MiB on disk at most; " << (stream->sent >> 20) << " MiB sent";
    EXPECT_EQ(engineDownloadBytes(host_->tempDir()), 0) << "files left once the downloads were dropped";
    EXPECT_TRUE(host_->running());
}

// Downloads that wait for the user go with the page that started them: the
// window's count of them falls to none, and it takes the next download.
TEST_F(FileTransfer, APageThatStartsDownloadsAndNavigatesAwayLeavesItsWindowAbleToDownload) {
    // Two servers: a browser opens at most six connections to one.
    auto stream = std::make_shared<Stream>();
    FileServer oneServer(streamedFile(0, stream));
    FileServer otherServer(streamedFile(0, stream));
    std::string frames;
    for(int index = 0; index < 8; ++index) {
        const FileServer& server = index % 2 == 0 ? oneServer : otherServer;
        frames += "<iframe style=\"display:none\" src=\"" + server.url("file-" + std::to_string(index) + ".bin") + "\"></iframe>";
    }
    enginetest::TestPage file;
    file.body = DownloadedText;
    file.contentType = "application/octet-stream";
    file.headers = {{"Content-Disposition", "attachment; filename=\"report.txt\""}};
    fileSite_.setPage("/report", file);
    site_.setPage("/", sitePage("<a href=\"/downloads\">downloads</a>"));
    site_.setPage("/downloads", sitePage("<a href=\"/next\">next</a>" + frames));
    site_.setPage("/next", sitePage("<a href=\"" + fileSite_.url("/report") + "\">report</a>"));

    Chromium chromium;
    chromium.call("Browser.setDownloadBehavior", jsonObject({{"behavior", "allow"}, {"downloadPath", folder_.string()}}));
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));
    RGBImage withoutDownload = page.screenshot();
    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return oneServer.requests() + otherServer.requests() == 8; })) << host_->output();
    ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
        << host_->output();

    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /next"); })) << host_->output();
    EXPECT_TRUE(waitFor([&]() { return sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }, 30))
        << "the download button stays after the page went\n" << host_->output();
    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return fileSite_.requestCount("/report") > 0; })) << host_->output();
    ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }, 30))
        << "the next download is not offered\n" << host_->output();
    page.click(DownloadButtonX, DownloadButtonY);
    EXPECT_TRUE(waitFor([&]() { return finishedFiles() == std::vector<std::string>{"report.txt"}; }, 30)) << host_->output();
}

// Downloads written unasked that a page starts in hidden frames, removing
// each frame within 60 ms of its making, until it navigates away: once its
// window has closed, the browser takes none of them any longer, and none is
// left on disk. The browser begins a few of them without telling.
TEST_F(FileTransfer, NoDownloadOfAClosedWindowGoesOn) {
    // Five servers: a browser opens at most six connections to one.
    auto stream = std::make_shared<Stream>();
    std::vector<std::unique_ptr<FileServer>> servers;
    std::string addresses;
    for(int index = 0; index < 5; ++index) {
        servers.push_back(std::make_unique<FileServer>(endlessSniffedFile(stream, (int64_t)1 << 40)));
        addresses += "'" + servers.back()->url("noise-") + "',";
    }
    auto requests = [&]() {
        int ret = 0;
        for(const auto& server : servers) {
            ret += server->requests();
        }
        return ret;
    };
    // A frame more every 5 ms, the page leaving after 4 s.
    site_.setPage("/", sitePage("<a href=\"/\">home</a><script>const sites = [" + addresses + "]; let n = 0;"
                                "setInterval(() => { const f = document.createElement('iframe'); f.style.display = 'none';"
                                "f.src = sites[n % 5] + n; const k = n++; document.body.appendChild(f);"
                                "setTimeout(() => f.remove(), k % 60); }, 5);"
                                "setTimeout(() => { location.href = '/away'; }, 4000);</script>"));
    site_.setPage("/away", sitePage("<a href=\"/\">away</a>"));
    Chromium chromium;
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));
    ASSERT_TRUE(waitFor([&]() { return site_.received("GET /away"); })) << host_->output();
    // Leaving the window's page closes the window.
    page.call("Page.navigate", jsonObject({{"url", "about:blank"}}));
    EXPECT_TRUE(waitFor([&]() { return stream->drops == requests() && engineDownloadBytes(host_->tempDir()) == 0; }, 30))
        << stream->drops << " of " << requests() << " answers dropped, " << (stream->sent >> 20) << " MiB sent, "
        << (engineDownloadBytes(host_->tempDir()) >> 20) << " MiB on disk\n" << host_->output();
    EXPECT_TRUE(host_->running());
}

// An accepted endless download stops at the disk's reserve: its server is
// let go, nothing more is written, and the control bar shows it red.
TEST_F(FileTransfer, AnAcceptedEndlessDownloadStopsAtTheDisksReserve) {
    auto stream = std::make_shared<Stream>();
    FileServer fileServer(streamedFile(0, stream));
    Chromium chromium;
    BrowserPage page(chromium);
    // The reserve is 256 MiB less than the free space now: about that much is written.
    uintmax_t freeMiB = std::filesystem::space(std::filesystem::temp_directory_path()).available >> 20;
    ASSERT_GT(freeMiB, 1024u);
    ASSERT_NO_FATAL_FAILURE(startHiddenDownload(page, fileServer.url("endless.bin"),
                                                {{"WANDELCROFT_DOWNLOAD_RESERVE_MIB", std::to_string(freeMiB - 256)}}));

    page.click(DownloadButtonX, DownloadButtonY);
    // The download's progress bar, under the download button, is red.
    auto barShowsRed = [&]() {
        RGBImage shot = page.screenshot();
        for(int y = ProgressBarTop; y < ProgressBarBottom; ++y) {
            if(shows(shot, DownloadButtonX, y, InterruptedRed)) {
                return true;
            }
        }
        return false;
    };
    // Before, it went on writing (10 GB in 25 s).
    EXPECT_TRUE(waitFor(barShowsRed, 30)) << stream->sent << " bytes sent\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return stream->dropped.load(); }, 30)) << stream->sent << " bytes sent\n" << host_->output();
    EXPECT_FALSE(hostTempFolderGrows(16 << 20)) << "the download went on";
    EXPECT_NE(host_->output().find("Interrupting the download"), std::string::npos) << host_->output();
}

TEST_F(FileTransfer, AFilePostedByTheUserCompletesThePagesFileField) {
    site_.setPage("/", sitePage("<form method=\"POST\" enctype=\"multipart/form-data\" action=\"" + fileSite_.url("/posted") +
                                "\"><input type=\"file\" name=\"notes\" onchange=\"this.form.submit()\"></form>"));
    fileSite_.setPage("/posted", sitePage(""));
    std::ofstream(folder_ / "notes.txt") << UploadedText;

    Chromium chromium({"--disable-popup-blocking"});
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));
    // The field's click opens the plug-in's upload page in a window of its own.
    std::string uploadTarget = openUploadDialog(chromium, page).first;
    ASSERT_FALSE(uploadTarget.empty()) << host_->output();
    BrowserPage upload(chromium, uploadTarget);
    ASSERT_TRUE(waitFor([&]() { return upload.evaluate("document.readyState").toString() == "complete"; }));
    JSONObject document = upload.call("DOM.getDocument", jsonObject({}));
    int rootId = document->getObject("root")->getValue<int>("nodeId");
    JSONObject field = upload.call("DOM.querySelector", jsonObject({{"nodeId", rootId}, {"selector", "input[type=file]"}}));
    Poco::JSON::Array::Ptr files = new Poco::JSON::Array();
    files->add((folder_ / "notes.txt").string());
    upload.call("DOM.setFileInputFiles", jsonObject({{"files", files}, {"nodeId", field->getValue<int>("nodeId")}}));
    upload.evaluate("document.forms[0].requestSubmit()");

    ASSERT_TRUE(waitFor([&]() { return fileSite_.requestCount("/posted") > 0; })) << host_->output();
    // The page that the form opens asks the site for more (its icon) afterwards.
    std::string body = fileSite_.requestsFor("/posted").back().body;
    EXPECT_NE(body.find("name=\"notes\"; filename=\"notes.txt\""), std::string::npos) << body;
    EXPECT_NE(body.find(UploadedText), std::string::npos) << body;
}

// A file name as an old browser sends it, and the name under which the page's
// file field receives the file.
struct UploadName {
    std::string sent;
    std::string received;
};

const UploadName UploadNames[] = {
    {"plain.txt", "plain.txt"},
    {"caf\xC3\xA9.txt", "caf\xC3\xA9.txt"},
    // Old Internet Explorer sends the whole path.
    {"C:\\Dokumente\\Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4.txt", "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4.txt"},
    {"\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.txt", "\xE5\xA0\xB1\xE5\x91\x8A\xE6\x9B\xB8.txt"},
    {"notes \xF0\x9F\x98\x80.txt", "notes \xF0\x9F\x98\x80.txt"},
    {"\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5 \xD9\x85\xD9\x84\xD9\x81.txt", "\xD7\xA7\xD7\x95\xD7\x91\xD7\xA5 \xD9\x85\xD9\x84\xD9\x81.txt"},
    // Bytes that are not UTF-8 are read as Latin-1.
    {"C:\\Dokumente\\Gr\xFC\xDF" "e \xE4.txt", "Gr\xC3\xBC\xC3\x9F" "e \xC3\xA4.txt"},
    {"../../etc/passwd", "passwd"},
    {"..\\..\\boot.ini", "boot.ini"},
    {"D:notes.txt", "D:notes.txt"},
    {"D:\\", "upload"},
    {"..", "upload"},
    {"...", "..."},
};

// Every byte value, and the case's number to keep the contents apart.
std::string uploadContent(size_t index) {
    std::string content;
    for(int byte = 0; byte < 256; ++byte) {
        content.push_back((char)byte);
    }
    return content + "\r\n--\r\n" + std::to_string(index);
}

std::string httpPath(const std::string& url) {
    return url.substr(url.find('/', url.find("//") + 2));
}

// Posts the file to the plug-in's upload page as an old browser does: the
// name in the form's "filename" field and in the file part; the answer's body.
std::string postUpload(int port, const std::string& dialogURL, const std::string& name, const std::string& content) try {
    Poco::Net::HTTPClientSession session("127.0.0.1", (Poco::UInt16)port);
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest get(Poco::Net::HTTPRequest::HTTP_GET, httpPath(dialogURL), Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(get);
    Poco::Net::HTTPResponse formResponse;
    std::string form;
    Poco::StreamCopier::copyToString(session.receiveResponse(formResponse), form);
    std::smatch token;
    if(!std::regex_search(form, token, std::regex("name=\"csrftoken\" value=\"([0-9A-Za-z]+)\""))) {
        return "no token in: " + form;
    }

    const std::string boundary = "----OldBrowserBoundary";
    auto field = [&](const std::string& fieldName, const std::string& value) {
        return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + fieldName + "\"\r\n\r\n" + value + "\r\n";
    };
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n" + field("filename", name) +
                       field("mode", "upload") + field("csrftoken", token[1].str()) + "--" + boundary + "--\r\n";
    Poco::Net::HTTPRequest post(Poco::Net::HTTPRequest::HTTP_POST, httpPath(dialogURL), Poco::Net::HTTPMessage::HTTP_1_1);
    post.setContentType("multipart/form-data; boundary=" + boundary);
    post.setContentLength((std::streamsize)body.size());
    session.sendRequest(post) << body;
    Poco::Net::HTTPResponse response;
    std::string answer;
    Poco::StreamCopier::copyToString(session.receiveResponse(response), answer);
    return answer;
} catch(const Poco::Exception& error) {
    return "no answer: " + error.displayText();
}

// The parts of a multipart form by field name.
std::map<std::string, std::string> formParts(const enginetest::ReceivedRequest& request) {
    std::map<std::string, std::string> parts;
    auto type = request.headers.find("Content-Type");
    if(type == request.headers.end() || type->second.find("boundary=") == std::string::npos) {
        return parts;
    }
    const std::string delimiter = "--" + type->second.substr(type->second.find("boundary=") + 9);
    size_t pos = request.body.find(delimiter);
    while(pos != std::string::npos) {
        size_t headersStart = pos + delimiter.size() + 2;
        size_t headersEnd = request.body.find("\r\n\r\n", headersStart);
        size_t next = request.body.find("\r\n" + delimiter, headersStart);
        if(headersEnd == std::string::npos || next == std::string::npos) {
            break;
        }
        std::string headers = request.body.substr(headersStart, headersEnd - headersStart);
        std::smatch name;
        if(std::regex_search(headers, name, std::regex("name=\"([^\"]*)\""))) {
            parts[name[1].str()] = request.body.substr(headersEnd + 4, next - headersEnd - 4);
        }
        pos = next + 2;
    }
    return parts;
}

// The host's process locale: none of its conversions may depend on it.
class UploadNamesUnderLocale : public FileTransfer, public testing::WithParamInterface<std::string> {};

TEST_P(UploadNamesUnderLocale, EveryNameReachesThePagesFieldCleanedWithTheFileUnchangedAndTheHostServesOn) {
    // The field hands each file it gets to the recording site with the name it shows.
    site_.setPage("/", sitePage("<input type=\"file\" onchange=\"var form = new FormData(); form.append('name', this.files[0].name); "
                                "form.append('file', this.files[0]); fetch('" + fileSite_.url("/posted") +
                                "', {method: 'POST', mode: 'no-cors', body: form}); this.value = '';\">"));
    fileSite_.setPage("/posted", sitePage(""));
    Chromium chromium({"--disable-popup-blocking"});
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page, {{"LANG", GetParam()}, {"LC_ALL", GetParam()}}));

    size_t index = 0;
    for(const UploadName& name : UploadNames) {
        SCOPED_TRACE(testing::PrintToString(name.sent));
        auto [dialogTarget, dialogURL] = openUploadDialog(chromium, page);
        ASSERT_FALSE(dialogTarget.empty()) << host_->output();
        // The old browser posts instead of the user's page.
        chromium.call("Target.closeTarget", jsonObject({{"targetId", dialogTarget}}));

        std::string content = uploadContent(index++);
        std::string answer = postUpload(port_, dialogURL, name.sent, content);
        ASSERT_NE(answer.find("Upload complete."), std::string::npos) << answer << "\nThe host said:\n" << host_->output();
        ASSERT_TRUE(waitFor([&]() { return fileSite_.requestCount("/posted") == index; })) << host_->output();
        std::map<std::string, std::string> parts = formParts(fileSite_.requestsFor("/posted").back());
        EXPECT_EQ(parts["name"], name.received);
        EXPECT_EQ(parts["file"], content);
    }
    EXPECT_TRUE(host_->running()) << host_->output();
    EXPECT_EQ(host_->output().find("PANIC"), std::string::npos) << host_->output();
}

INSTANTIATE_TEST_SUITE_P(Locales, UploadNamesUnderLocale, testing::Values("C", "C.UTF-8"),
                         [](const testing::TestParamInfo<std::string>& info) {
                             return info.param == "C" ? std::string("C") : std::string("CUTF8");
                         });

}
}
