// The window's engine client with the real engine: failed loads and blocked
// file addresses shown as the host's error message, Backspace navigation
// outside text fields, and popups the server denies.

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Poco/Net/ServerSocket.h>

#include "config.hpp"
#include "engine_test_support.hpp"
#include "globals.hpp"
#include "temp_dir.hpp"
#include "timeout.hpp"
#include "window.hpp"
#include "../host/window_test_support.hpp"

namespace enginetest {
namespace {

// The tests drive real windows through addresses, mouse and key events, and judge them by their
// title, the pixels of their view image and the log of a recording owner. A window takes its
// settings from shared globals, which the fixture replaces before a window opens and puts back
// once the browser has been cleaned up. Image rows start at the top of the control bar, so a point
// in the page lies 27 rows lower in the image than in the page itself.
const int BarHeight = 27;
// The band of the browser area where the error message is written.
const int ErrorBandHeight = 20;

// The background is the colour that showsPageGreen looks for, so the two must change together.
std::string page(const std::string& title, const std::string& body = "") {
    return "<html><head><title>" + title + "</title></head><body style=\"margin:0;height:3000px;background:rgb(20,140,60)\">" +
           body + "</body></html>";
}

// Dark red text of the error message on white in the band below the control bar.
bool showsErrorMessage(const ImageSlice& image) {
    // Looks at rows 27 to 46, or fewer if the image ends sooner; an image no higher than the bar
    // gives false.
    for(int y = BarHeight; y < BarHeight + ErrorBandHeight && y < image.height(); ++y) {
        for(int x = 0; x < image.width(); ++x) {
            // The pitch counts pixels, not bytes, hence the factor 4 around the whole sum. The
            // bytes used are blue, green and red in that order, so index 2 is red.
            const uint8_t* pixel = image.data() + 4 * ((size_t)x + (size_t)image.pitch() * y);
            // A text pixel of red 128, green 0, blue 0 passes. White fails by its red of 255, and
            // the page's green fails by its red of 20.
            if(pixel[2] > 60 && pixel[2] < 180 && pixel[1] < 60 && pixel[0] < 60) {
                return true;
            }
        }
    }
    return false;
}

// Samples a single pixel in column 200, so the image must be wider than that and higher than y.
// Each channel may be off by up to 23: green from 117 to 163 passes, while white fails.
bool showsPageGreen(const ImageSlice& image, int y) {
    const uint8_t* pixel = image.data() + 4 * ((size_t)200 + (size_t)image.pitch() * y);
    return std::abs(pixel[2] - 20) < 24 && std::abs(pixel[1] - 140) < 24 && std::abs(pixel[0] - 60) < 24;
}

// A loopback port on which nothing listens.
int closedPort() {
    // Port 0 lets the system pick a free port. The number has to be read before the socket closes;
    // after that, connections to it are refused.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    int port = socket.address().port();
    socket.close();
    return port;
}

class WindowClientEngine : public EngineTest {
protected:
    // The old globals are saved in the initializer list, before the body replaces them with a
    // default configuration.
    WindowClientEngine() : previousGlobals_(globals) { useConfig(Config()); }

    // Closing only starts the cleanup, so the globals are restored after the owner has been told
    // of it. Without windows no such report would come, and the wait is skipped.
    ~WindowClientEngine() override {
        for(const std::shared_ptr<Window>& window : windows_) {
            window->close();
        }
        if(!windows_.empty()) {
            EXPECT_TRUE(runUntil([&]() { return owner_->logged("cleanup 1"); })) << "the browser was never cleaned up";
        }
        globals = previousGlobals_;
    }

    void useConfig(Config config) { globals = std::make_shared<Globals>(std::make_shared<const Config>(std::move(config))); }

    // The number 1 is the handle that comes back in the owner's log, as in "title 1" and "cleanup
    // 1". All windows of a test share it, so their entries can be told apart only by counting.
    std::shared_ptr<Window> open(const std::string& uri) {
        std::shared_ptr<Window> window = Window::tryCreate(owner_, 1, uri, false);
        EXPECT_TRUE(window);
        windows_.push_back(window);
        return window;
    }

    // Fetches the title on every turn, so a test that wants to see an unfetched title reported
    // must wait for that report first. A failure is recorded here; the result lets the caller stop
    // as well.
    bool waitForTitle(const std::shared_ptr<Window>& window, const std::string& title) {
        bool reached = runUntil([&]() { return window->fetchTitle() == title; });
        EXPECT_TRUE(reached) << "title: " << window->fetchTitle();
        return reached;
    }

    // Records no failure of its own, unlike waitForTitle, so the caller must check the result.
    [[nodiscard]] bool waitForImage(const std::shared_ptr<Window>& window, const std::function<bool(const ImageSlice&)>& shows) {
        return runUntil([&]() { return shows(window->fetchViewImage()); });
    }

    // Coordinates are those of the window, control bar included.
    void click(const std::shared_ptr<Window>& window, int x, int y) {
        window->sendMouseMoveEvent(x, y);
        window->sendMouseDownEvent(x, y, 0);
        window->sendMouseUpEvent(x, y, 0);
    }

    void press(const std::shared_ptr<Window>& window, int key) {
        window->sendKeyDownEvent(key);
        window->sendKeyUpEvent(key);
    }

    std::shared_ptr<Globals> previousGlobals_;
    // Denies every popup: no handles are queued.
    std::shared_ptr<RecordingWindowHandler> owner_ = std::make_shared<RecordingWindowHandler>();
    std::vector<std::shared_ptr<Window>> windows_;
};

TEST_F(WindowClientEngine, RefusedConnectionShowsTheErrorUntilAnOrdinaryPageLoads) {
    std::shared_ptr<Window> window = open("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    EXPECT_TRUE(waitForImage(window, showsErrorMessage));

    server_.setPage("/fine", page("fine"));
    window->navigateToURI(server_.url("/fine"));
    ASSERT_TRUE(waitForTitle(window, "fine"));
    // Both conditions are tested on the same image: row 32 lies inside the error band, so the page
    // must have taken the place of the message there.
    EXPECT_TRUE(waitForImage(window, [](const ImageSlice& image) {
        return showsPageGreen(image, BarHeight + 5) && !showsErrorMessage(image);
    }));
}

// A local page, opened by address from a served one.
class LocalFile {
public:
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before its address is used.
    LocalFile() { std::ofstream(path_) << page("local"); }
    ~LocalFile() { std::filesystem::remove(path_); }

    std::string url() const { return "file://" + path_.string(); }

private:
    TempDir dir_;
    // Declared after dir_ because it is built from it. The destructor removes the file before the
    // members, and with them dir_, are destroyed.
    std::filesystem::path path_ = dir_.path() / "local.html";
};

TEST_F(WindowClientEngine, BlockedFileAddressShowsTheErrorPageTitledError) {
    LocalFile file;
    server_.setPage("/start", page("start"));
    std::shared_ptr<Window> window = open(server_.url("/start"));
    ASSERT_TRUE(waitForTitle(window, "start"));
    // Counted before navigating, since the start page has already caused reports of its own.
    size_t titleReports = owner_->count("title 1");
    window->navigateToURI(file.url());
    // Unfetched, the new title is reported.
    EXPECT_TRUE(runUntil([&]() { return owner_->count("title 1") > titleReports; })) << owner_->describe();
    EXPECT_TRUE(waitForTitle(window, "Error"));
    EXPECT_TRUE(waitForImage(window, showsErrorMessage));
}

TEST_F(WindowClientEngine, FileAddressLoadsWhenNotBlocked) {
    Config config;
    config.blockFileScheme = false;
    // Replaces the fixture's default configuration, under which file addresses are blocked, before
    // the window opens.
    useConfig(config);
    LocalFile file;
    server_.setPage("/start", page("start"));
    std::shared_ptr<Window> window = open(server_.url("/start"));
    ASSERT_TRUE(waitForTitle(window, "start"));
    window->navigateToURI(file.url());
    EXPECT_TRUE(waitForTitle(window, "local"));
}

TEST_F(WindowClientEngine, BrowserInternalPageShowsTheErrorPageAndALogLineWhateverTheFileBlock) {
    for(bool blockFileScheme : {true, false}) {
        Config config;
        config.blockFileScheme = blockFileScheme;
        useConfig(config);
        server_.setPage("/start", page("start"));
        std::shared_ptr<Window> window = open(server_.url("/start"));
        ASSERT_TRUE(waitForTitle(window, "start"));
        testing::internal::CaptureStderr();
        window->navigateToURI("chrome://version");
        // Kept in a variable rather than asserted, so that the capture of stderr is ended before
        // anything can leave the test.
        bool shown = waitForTitle(window, "Error") && waitForImage(window, showsErrorMessage);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(shown) << blockFileScheme;
        EXPECT_NE(log.find("Blocked navigation to the browser's internal page 'chrome://version'"), std::string::npos) << log;
        window->close();
        // Closed windows stay in the list, so the expected count grows with it: one cleanup after
        // the first round, two after the second.
        ASSERT_TRUE(runUntil([&]() { return owner_->count("cleanup 1") == windows_.size(); }));
    }
    // These windows are already closed and cleaned up, so the destructor has nothing left to do
    // for them.
    windows_.clear();
}

TEST_F(WindowClientEngine, RedirectToABrowserInternalPageShowsTheErrorPage) {
    server_.setPage("/start", page("start"));
    server_.setRedirect("/away", "chrome://version/");
    std::shared_ptr<Window> window = open(server_.url("/start"));
    ASSERT_TRUE(waitForTitle(window, "start"));
    // The window is given an ordinary http address; the internal page appears only in the server's
    // answer, so checking the given address alone would not stop it.
    window->navigateToURI(server_.url("/away"));
    EXPECT_TRUE(waitForTitle(window, "Error"));
    EXPECT_TRUE(waitForImage(window, showsErrorMessage));
}

TEST_F(WindowClientEngine, BackspaceNavigatesOutsideTextFieldsOnly) {
    server_.setPage("/first", page("first"));
    // The title that the script sets tells that the field listens: the parser
    // may stop after the head's title, also when history goes forward to it.
    server_.setPage("/second", page("loading",
        "<input id=\"field\" style=\"position:absolute;left:0;top:0;width:200px;height:30px\">"
        "<script>document.getElementById('field').addEventListener('input', e => document.title = 'value:' + e.target.value);"
        "document.title = 'second';</script>"));
    std::shared_ptr<Window> window = open(server_.url("/first"));
    ASSERT_TRUE(waitForTitle(window, "first"));
    window->navigateToURI(server_.url("/second"));
    ASSERT_TRUE(waitForTitle(window, "second"));

    // Lands at row 273 of the page, well outside the field, which covers columns 0 to 200 and rows
    // 0 to 30. Backspace then goes back in history.
    click(window, 400, 300);
    press(window, -8);
    ASSERT_TRUE(waitForTitle(window, "first"));

    click(window, 400, 300);
    // Key -16 is held down while Backspace is pressed, which turns the step back into a step
    // forward.
    window->sendKeyDownEvent(-16);
    press(window, -8);
    window->sendKeyUpEvent(-16);
    ASSERT_TRUE(waitForTitle(window, "second"));

    // Row 42 of the window is row 15 of the page, the middle of the field, so the keys that follow
    // go to it.
    click(window, 50, BarHeight + 15);
    press(window, 'a');
    press(window, 'b');
    ASSERT_TRUE(waitForTitle(window, "value:ab"));
    press(window, -8);
    // The field lost one letter and the page stayed; had Backspace gone back, the title would be
    // "first".
    EXPECT_TRUE(waitForTitle(window, "value:a"));
}

TEST_F(WindowClientEngine, DeniedPopupLeavesTheOpenerWorking) {
    // The title that the script sets tells that it listens: the parser may stop after the head's title.
    server_.setPage("/opener", page("loading", "<script>addEventListener('mousedown', () => window.open('/popup', 'popup'));"
                                               "document.title = 'opener';</script>"));
    server_.setPage("/popup", page("popup"));
    server_.setPage("/next", page("next"));
    std::shared_ptr<Window> window = open(server_.url("/opener"));
    ASSERT_TRUE(waitForTitle(window, "opener"));
    click(window, 400, 300);
    // The owner must have been asked before the window moves on, or the opener could be gone
    // before its popup was ever denied.
    ASSERT_TRUE(runUntil([&]() { return owner_->logged("popup? 1"); }));

    window->navigateToURI(server_.url("/next"));
    EXPECT_TRUE(waitForTitle(window, "next"));
}

}
}
