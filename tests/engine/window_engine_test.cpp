// The host's window with the real engine: its browser, image, title and
// input, its life from creation to clean-up, navigation, and the reports that
// reach its owner.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "engine_test_support.hpp"
#include "globals.hpp"
#include "temp_dir.hpp"
#include "timeout.hpp"
#include "window.hpp"
#include "../host/window_test_support.hpp"

namespace enginetest {
namespace {

// Rows at the top of the window's image that the control bar takes. Input and pixels are given in
// window coordinates, so a page sees y less 27: window row 327 is page row 300.
const int BarHeight = 27;

// The margin is 0 so that the colour reaches the page's edges, where tests sample pixels. Texts go
// into the HTML as they are, unescaped. Pages that set their title by script pass an empty one, so
// that waiting for the title also waits for the script.
std::string pageWithColor(const std::string& title, const std::string& color, const std::string& body = "") {
    return "<html><head><title>" + title + "</title></head><body style=\"margin:0;background:" + color +
           "\">" + body + "</body></html>";
}

// Counts its loads in the tab's session storage and shows the count in its title.
std::string countingPage(const std::string& name, const std::string& color) {
    // On the first load getItem gives null, which counts as 0, so the title becomes "one 1" for
    // the name "one"; a reload in the same tab gives "one 2". The name is also the storage key,
    // which keeps the counts of two pages from one server apart.
    return pageWithColor("", color, "<script>const n = Number(sessionStorage.getItem('" + name + "') || 0) + 1;"
                                    "sessionStorage.setItem('" + name + "', n); document.title = '" + name + " ' + n;</script>");
}

// Records the mouse, wheel and typing that reach the page in its title.
const char* const InputPage = R"html(<html><head><title>input</title></head>
<body style="margin:0;height:3000px;background:rgb(20,140,60)">
<input id="field" style="position:absolute;left:0;top:0;width:200px;height:30px">
<script>
const log = [];
const rec = (s) => { log.push(s); document.title = log.join(' '); };
addEventListener('mousedown', e => { if(e.target.id != 'field') rec('down' + e.button + '@' + e.clientX + ',' + e.clientY); });
addEventListener('dblclick', e => rec('dbl@' + e.clientX + ',' + e.clientY));
addEventListener('wheel', e => rec('wheel' + e.deltaX + ',' + (e.deltaY > 0 ? 'down' : 'up')), {once: true});
document.getElementById('field').addEventListener('input', e => rec('value:' + e.target.value));
</script></body></html>)html";

struct RGB {
    int r;
    int g;
    int b;
};

// InputPage writes this same colour out in its own style, so the two must change together.
const RGB Green = {20, 140, 60};
const RGB Blue = {30, 30, 220};

// Compares one pixel with a colour. A point beyond the image counts as no match, so a test can
// poll while the image still has another size. Coordinates must not be negative, as only the upper
// bounds are checked.
bool near(const ImageSlice& image, int x, int y, RGB color) {
    if(x >= image.width() || y >= image.height()) {
        return false;
    }
    // The pitch counts pixels, not bytes, as the factor 4 covers it too. With a pitch of 800, the
    // point 400,300 starts at byte 4 * (400 + 240000) = 961600.
    const uint8_t* pixel = image.data() + 4 * ((size_t)x + (size_t)image.pitch() * y);
    // The bytes lie in the order blue, green, red. Each channel may be off by at most 23. Green
    // and Blue differ by only 10 in red but by 110 in green and 160 in blue, so neither passes for
    // the other.
    return std::abs(pixel[2] - color.r) < 24 && std::abs(pixel[1] - color.g) < 24 && std::abs(pixel[0] - color.b) < 24;
}

std::string css(RGB color) {
    return "rgb(" + std::to_string(color.r) + "," + std::to_string(color.g) + "," + std::to_string(color.b) + ")";
}

// Gives each test its own configuration through the process-wide globals, and one recording
// handler that stands for the owner of all its windows. Log entries carry the window's handle, as
// in "title 1", which tells the windows of one test apart.
class WindowEngine : public EngineTest {
protected:
    // The old globals are saved in the initializer list, before the body replaces them; the
    // destructor puts them back for the tests that follow.
    WindowEngine() : previousGlobals_(globals) { useConfig(Config()); }

    ~WindowEngine() override { globals = previousGlobals_; }

    // Replaces the whole Globals object and not just its configuration, so tests call it before
    // they open a window.
    void useConfig(Config config) { globals = std::make_shared<Globals>(std::make_shared<const Config>(std::move(config))); }

    // A failed creation is recorded, but the null pointer is still returned. Tests with several
    // windows must give each its own handle, or their log entries can't be told apart.
    std::shared_ptr<Window> open(std::optional<std::string> uri, uint64_t handle = 1) {
        std::shared_ptr<Window> window = Window::tryCreate(handler_, handle, std::move(uri), false);
        EXPECT_TRUE(window);
        return window;
    }

    // Closes the window as the server does and waits for its clean-up.
    void close(const std::shared_ptr<Window>& window, uint64_t handle = 1) {
        // The clean-up is reported through the event loop, so the loop has to run before the entry
        // can appear. The handle must be the one the window was made with, otherwise the wait is
        // in vain.
        window->close();
        EXPECT_TRUE(runUntil([&]() { return handler_->logged("cleanup " + std::to_string(handle)); })) << handler_->describe();
    }

    // Each poll fetches the title, and a fetch lets the window report its next title change again.
    // A test that counts title reports must therefore take its count after this wait, not before.
    // The result is returned as well, so that a caller can stop on failure.
    bool waitForTitle(const std::shared_ptr<Window>& window, const std::string& title) {
        bool reached = runUntil([&]() { return window->fetchTitle() == title; });
        EXPECT_TRUE(reached) << "title: " << window->fetchTitle() << "\nreports: " << handler_->describe();
        return reached;
    }

    // Searching backwards from position 0 can only match at the very start. Used with counting
    // pages where the number after the name isn't certain.
    bool waitForTitlePrefix(const std::shared_ptr<Window>& window, const std::string& prefix) {
        bool reached = runUntil([&]() { return window->fetchTitle().rfind(prefix, 0) == 0; });
        EXPECT_TRUE(reached) << "title: " << window->fetchTitle() << "\nreports: " << handler_->describe();
        return reached;
    }

    // Polling fetches the image over and over, so this wait also allows further image reports,
    // just as waitForTitle does for titles.
    bool waitForPixel(const std::shared_ptr<Window>& window, int x, int y, RGB color) {
        bool reached = runUntil([&]() { return near(window->fetchViewImage(), x, y, color); });
        EXPECT_TRUE(reached) << "at " << x << "," << y << "\nreports: " << handler_->describe();
        return reached;
    }

    // Runs the tasks posted so far and those they post in turn.
    void runPostedTasks() {
        bool done = false;
        // Three levels deep, so that with tasks run in posting order, a task already waiting, the
        // one it posts and the one that posts in turn all run before the flag is set.
        postTask([&]() { postTask([&]() { postTask([&]() { done = true; }); }); });
        ASSERT_TRUE(runUntil([&]() { return done; }));
    }

    // Takes window coordinates, control bar included. The pointer is moved first, so that the
    // press happens where the pointer already is.
    void click(const std::shared_ptr<Window>& window, int x, int y) {
        window->sendMouseMoveEvent(x, y);
        window->sendMouseDownEvent(x, y, 0);
        window->sendMouseUpEvent(x, y, 0);
    }

    void type(const std::shared_ptr<Window>& window, const std::string& text) {
        // Special keys are sent as negative numbers, such as -17 and -13 below, so the text has to
        // be ASCII, whose characters are positive.
        for(char c : text) {
            window->sendKeyDownEvent(c);
            window->sendKeyUpEvent(c);
        }
    }

    void pressWithCtrl(const std::shared_ptr<Window>& window, int key) {
        // Ctrl goes down before the key and comes up after it, so that it is held for both of the
        // key's events.
        window->sendKeyDownEvent(-17);
        window->sendKeyDownEvent(key);
        window->sendKeyUpEvent(key);
        window->sendKeyUpEvent(-17);
    }

    std::shared_ptr<Globals> previousGlobals_;
    std::shared_ptr<RecordingWindowHandler> handler_ = std::make_shared<RecordingWindowHandler>();
};

TEST_F(WindowEngine, NewWindowShowsItsPageBelowTheControlBarAndAsksForItsControls) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    handler_->quality = WindowEventHandler::QualitySelector({"Lo", "Hi"}, 1);
    handler_->clipboardButton = true;
    std::shared_ptr<Window> window = open(server_.url("/page"));
    ASSERT_TRUE(window);
    // The event loop hasn't run since the window was made, so this title and the 800 by 600 image
    // are what a window has before its page arrives.
    EXPECT_EQ(window->fetchTitle(), "Wandelcroft");
    ImageSlice first = window->fetchViewImage();
    EXPECT_EQ(first.width(), 800);
    EXPECT_EQ(first.height(), 600);

    ASSERT_TRUE(waitForPixel(window, 400, 300, Green));
    // Row 27 is the first row of the page, and row 22, checked next, still belongs to the bar.
    EXPECT_TRUE(near(window->fetchViewImage(), 400, BarHeight, Green));
    EXPECT_FALSE(near(window->fetchViewImage(), 400, BarHeight - 5, Green)) << "the control bar keeps its rows";
    EXPECT_TRUE(handler_->logged("image 1"));
    EXPECT_TRUE(waitForTitle(window, "page"));

    std::vector<std::string> queries;
    // Entries with a question mark are what the window asks its owner. Comparing the whole list
    // proves that each question came once, in this order, and that no other was asked.
    std::copy_if(handler_->log.begin(), handler_->log.end(), std::back_inserter(queries),
                 [](const std::string& entry) { return entry.find('?') != std::string::npos; });
    EXPECT_EQ(queries, (std::vector<std::string>{"quality? 1", "clipboard? 1"}));
    close(window);
}

TEST_F(WindowEngine, ImageAndTitleChangesAreReportedOnceUntilFetched) {
    server_.setPage("/page", pageWithColor("first", css(Green),
        "<script>document.title = 'second'; addEventListener('mousedown', () => document.title = 'third');</script>"));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    // Looks only at the log. Fetching the title or image here would allow a second report and
    // spoil the count below.
    ASSERT_TRUE(runUntil([&]() { return handler_->logged("title 1") && handler_->logged("image 1"); }))
        << handler_->describe();
    // The page paints and retitles more than once meanwhile.
    ASSERT_TRUE(runUntil([&]() { return near(window->fetchViewImage(), 400, 300, Green); }, 30));
    EXPECT_EQ(handler_->count("title 1"), 1u) << handler_->describe();
    ASSERT_TRUE(waitForTitle(window, "second"));

    // Taken after the title was fetched, and compared by difference, since the wait above may
    // itself have let another report through.
    size_t titleReports = handler_->count("title 1");
    click(window, 400, 300);
    ASSERT_TRUE(runUntil([&]() { return handler_->count("title 1") == titleReports + 1; })) << handler_->describe();
    EXPECT_EQ(window->fetchTitle(), "third");

    // This fetch clears the pending image change. No event runs before the count is taken, so the
    // resize has to bring exactly one more report, however often the page paints afterwards.
    window->fetchViewImage();
    size_t imageReports = handler_->count("image 1");
    window->resize(640, 480);
    ASSERT_TRUE(runUntil([&]() { return handler_->count("image 1") == imageReports + 1; })) << handler_->describe();
    close(window);
}

TEST_F(WindowEngine, ResizeClampsTheImageAndThePageFillsIt) {
    struct Case {
        int width;
        int height;
        int expectedWidth;
        int expectedHeight;
    };
    // Each side is limited to 64 to 4096 on its own: -7 by 5000 becomes 64 by 4096. The last case
    // must stay 1024 by 768, because the check after the loop asks for that size again.
    const std::vector<Case> cases = {
        {0, 0, 64, 64},
        {-7, 5000, 64, 4096},
        {5000, 100, 4096, 100},
        {1024, 768, 1024, 768},
    };
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    for(const Case& c : cases) {
        window->resize(c.width, c.height);
        // Fetched without running the event loop, so the image must have its new size as soon as
        // resize returns; only the page's drawing may come later.
        ImageSlice image = window->fetchViewImage();
        EXPECT_EQ(image.width(), c.expectedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(image.height(), c.expectedHeight) << c.width << "x" << c.height;
        // The far corner turns green only when the page has been laid out for the new size, at
        // 63,63 for the smallest image.
        EXPECT_TRUE(waitForPixel(window, c.expectedWidth - 1, c.expectedHeight - 1, Green)) << c.width << "x" << c.height;
        EXPECT_TRUE(near(window->fetchViewImage(), 0, BarHeight, Green)) << c.width << "x" << c.height;
    }
    ImageSlice before = window->fetchViewImage();
    window->resize(1024, 768);
    EXPECT_EQ(window->fetchViewImage().data(), before.data()) << "the same size keeps the image";
    close(window);
}

TEST_F(WindowEngine, InputReachesThePageExceptWhatTheWindowDrops) {
    server_.setPage("/input", InputPage);
    std::shared_ptr<Window> window = open(server_.url("/input"));
    ASSERT_TRUE(waitForTitle(window, "input"));
    ASSERT_TRUE(waitForPixel(window, 400, 300, Green));

    // None of these buttons may reach the page. Its title gathers every entry, so a press let
    // through would still stand in front of the click's entry and the exact comparison below would
    // fail.
    for(int button : {3, -1, 7}) {
        window->sendMouseDownEvent(300, 327, button);
        window->sendMouseUpEvent(300, 327, button);
    }
    window->sendMouseDoubleClickEvent(300, 327, 1);
    window->sendKeyDownEvent(0);
    window->sendKeyUpEvent(0);
    window->sendKeyDownEvent(-65);
    window->sendKeyUpEvent(-65);
    click(window, 300, 327);
    // Window row 327 less the 27 rows of the bar gives the page's 300.
    ASSERT_TRUE(waitForTitle(window, "down0@300,300"));

    window->sendMouseDoubleClickEvent(300, 327, 0);
    window->sendMouseUpEvent(300, 327, 0);
    // Searches inside the title, because the entry of the earlier click stays in front of this
    // one.
    ASSERT_TRUE(runUntil([&]() { return window->fetchTitle().find("dbl@300,300") != std::string::npos; }))
        << window->fetchTitle();

    // Window point 50,42 is page point 50,15, inside the field of 200 by 30. The page records no
    // press on the field, only the text that it then receives.
    click(window, 50, BarHeight + 15);
    type(window, "ok");
    ASSERT_TRUE(runUntil([&]() { return window->fetchTitle().find("value:ok") != std::string::npos; }))
        << window->fetchTitle();

    // Both deltas sent differ from 0, yet the page must see a deltaX of 0 and a scroll down. Its
    // listener runs once, so just the first wheel event is recorded.
    window->sendMouseWheelEvent(300, 327, 500, 120);
    EXPECT_TRUE(runUntil([&]() { return window->fetchTitle().find("wheel0,down") != std::string::npos; }))
        << window->fetchTitle();
    close(window);
}

TEST_F(WindowEngine, MissingOrEmptyAddressOpensTheStartPage) {
    server_.setPage("/start", pageWithColor("start", css(Blue)));
    Config config;
    config.startPage = server_.url("/start");
    useConfig(config);
    // The second window gets handle 2, so the clean-up entry of the first can't end the wait for
    // the second.
    uint64_t handle = 1;
    for(std::optional<std::string> uri : {std::optional<std::string>(), std::optional<std::string>("")}) {
        std::shared_ptr<Window> window = open(uri, handle);
        EXPECT_TRUE(waitForTitle(window, "start"));
        close(window, handle);
        ++handle;
    }
}

TEST_F(WindowEngine, WindowClosedByItsOwnerReportsOnlyTheCleanup) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    ASSERT_TRUE(waitForPixel(window, 400, 300, Green));
    close(window);
    // The close entry is for windows that close from within, as the popup test shows; an owner
    // that calls close itself gets just the clean-up.
    EXPECT_FALSE(handler_->logged("close 1"));
    EXPECT_EQ(handler_->count("cleanup 1"), 1u);
}

TEST_F(WindowEngine, WindowClosedBeforeItsBrowserArrivesIsCleanedUp) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    // Follows open with no event loop run in between, which is what makes the window close so
    // early.
    close(window);
    // The whole log is compared: no title or image report, and not even the questions about the
    // controls, may come from such a window.
    EXPECT_EQ(handler_->log, (std::vector<std::string>{"cleanup 1"}));
}

TEST_F(WindowEngine, PopupClosedByItsPageReportsCloseBeforeCleanup) {
    // Each page takes its title once it listens for the click.
    server_.setPage("/opener", pageWithColor("", css(Green),
        "<script>addEventListener('mousedown', () => window.open('/popup', 'popup')); document.title = 'opener';</script>"));
    server_.setPage("/popup", pageWithColor("", css(Blue),
        "<script>addEventListener('mousedown', () => window.close()); document.title = 'popup';</script>"));
    // The handle that the owner gives to the popup it grants. With none set a request is denied,
    // as in the bookmark test below.
    handler_->popupHandles = {2};
    std::shared_ptr<Window> window = open(server_.url("/opener"));
    ASSERT_TRUE(waitForTitle(window, "opener"));
    click(window, 400, 300);
    ASSERT_TRUE(runUntil([&]() { return handler_->popups.count(2) > 0; })) << handler_->describe();
    std::shared_ptr<Window> popup = handler_->popups[2];
    ASSERT_TRUE(popup);
    ASSERT_TRUE(waitForTitle(popup, "popup"));
    ASSERT_TRUE(waitForPixel(popup, 400, 300, Blue));

    click(popup, 400, 300);
    ASSERT_TRUE(runUntil([&]() { return handler_->logged("cleanup 2"); })) << handler_->describe();
    // A missing "close 2" makes find return the end of the log, which lies after the clean-up
    // entry, so the comparison also fails when the close was never reported.
    auto at = [&](const std::string& entry) { return std::find(handler_->log.begin(), handler_->log.end(), entry); };
    EXPECT_LT(at("close 2"), at("cleanup 2")) << handler_->describe();
    EXPECT_FALSE(handler_->logged("close 1"));
    close(window);
}

TEST_F(WindowEngine, NavigationMovesThroughHistoryAndHome) {
    server_.setPage("/one", countingPage("one", css(Green)));
    server_.setPage("/two", countingPage("two", css(Blue)));
    Config config;
    config.startPage = server_.url("/one");
    useConfig(config);
    std::shared_ptr<Window> window = open(server_.url("/one"));
    ASSERT_TRUE(waitForTitle(window, "one 1"));

    // An empty address must not keep the navigation after it from going through.
    window->onAddressSubmitted("");
    window->navigateToURI(server_.url("/two"));
    ASSERT_TRUE(waitForTitle(window, "two 1"));
    // The steps are -1 for back, 1 for forward and 0 for reload. After going back or forward only
    // the name is checked, since the count depends on whether the page is loaded anew or restored.
    window->navigate(-1);
    ASSERT_TRUE(waitForTitlePrefix(window, "one"));
    window->navigate(1);
    ASSERT_TRUE(waitForTitlePrefix(window, "two"));
    std::string beforeReload = window->fetchTitle();
    window->navigate(0);
    // Both parts are needed: the changed count shows that the page was loaded again, and the name
    // that it is still the same page.
    ASSERT_TRUE(runUntil([&]() { return window->fetchTitle().rfind("two", 0) == 0 && window->fetchTitle() != beforeReload; }))
        << window->fetchTitle();
    window->onNavigationButtonPressed(-1);
    ASSERT_TRUE(waitForTitlePrefix(window, "one"));
    // Leaves the start page first, so that the home button has a change to show.
    window->navigateToURI(server_.url("/two"));
    ASSERT_TRUE(waitForTitlePrefix(window, "two"));
    window->onHomeButtonPressed();
    EXPECT_TRUE(waitForTitlePrefix(window, "one"));
    close(window);
}

TEST_F(WindowEngine, TypedAddressAndHotkeysReachTheWindow) {
    server_.setPage("/one", countingPage("one", css(Green)));
    server_.setPage("/three", countingPage("three", css(Blue)));
    std::shared_ptr<Window> window = open(server_.url("/one"));
    ASSERT_TRUE(waitForTitle(window, "one 1"));

    pressWithCtrl(window, 'l');
    // The hotkey's effect may still wait in posted tasks. Typing before they have run could send
    // the characters to the page and not to the address field.
    runPostedTasks();
    type(window, server_.url("/three"));
    // Submits the address that was typed.
    window->sendKeyDownEvent(-13);
    window->sendKeyUpEvent(-13);
    ASSERT_TRUE(waitForTitle(window, "three 1"));
    ASSERT_TRUE(waitForPixel(window, 400, 300, Blue));

    // F5 reloads once the page has the focus again.
    window->sendKeyDownEvent(-116);
    window->sendKeyUpEvent(-116);
    // The count of 2 proves a second load; the title of the first load would still read "three 1".
    EXPECT_TRUE(waitForTitle(window, "three 2"));
    close(window);
}

TEST_F(WindowEngine, PointerOverTheAddressFieldShowsTheTextCursor) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    ASSERT_TRUE(waitForPixel(window, 400, 300, Green));
    // Row 13 lies within the 27 rows of the control bar, so the bar and not the page decides the
    // cursor.
    window->sendMouseMoveEvent(200, 13);
    // The entry holds the window's handle 1 and then the cursor's number, 2 for the text cursor.
    ASSERT_TRUE(runUntil([&]() { return handler_->logged("cursor 1 2"); })) << handler_->describe();
    close(window);
}

TEST_F(WindowEngine, BookmarkButtonOpensTheBookmarksInPlaceOnABlankPage) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    ASSERT_TRUE(waitForPixel(window, 400, 300, Green));
    window->navigateToURI("about:blank");
    // White shows that the green page is gone. Pressing the button earlier could take the popup
    // path of the next test.
    ASSERT_TRUE(waitForPixel(window, 400, 300, {255, 255, 255}));
    // The capture spans just the call, so the message has to be written before it returns.
    testing::internal::CaptureStderr();
    window->onOpenBookmarksButtonPressed();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Bookmark button pressed in window 1, navigating to bookmarks"), std::string::npos) << log;
    EXPECT_FALSE(handler_->logged("popup? 1")) << handler_->describe();
    close(window);
}

TEST_F(WindowEngine, BookmarkButtonOnAPageAsksForAPopup) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    ASSERT_TRUE(waitForTitle(window, "page"));

    // No popup handle has been set, so the owner denies this first request; the window must log
    // that and carry on.
    testing::internal::CaptureStderr();
    window->onOpenBookmarksButtonPressed();
    std::string deniedLog = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(handler_->logged("popup? 1"));
    EXPECT_NE(deniedLog.find("Creating bookmark popup window failed because request was denied"), std::string::npos) << deniedLog;

    handler_->popupHandles = {9};
    testing::internal::CaptureStderr();
    window->onOpenBookmarksButtonPressed();
    std::string grantedLog = testing::internal::GetCapturedStderr();
    // Indexing the map adds a null pointer when handle 9 is absent, which fails this check.
    ASSERT_TRUE(handler_->popups[9]) << grantedLog;
    EXPECT_NE(grantedLog.find("Creating bookmark popup window 9"), std::string::npos) << grantedLog;
    EXPECT_EQ(grantedLog.find("denied"), std::string::npos) << grantedLog;
    EXPECT_TRUE(waitForTitle(window, "page")) << "the page stays";

    // Waits until the popup has an image to report, so that it is closed with its browser at work.
    ASSERT_TRUE(runUntil([&]() { return handler_->logged("image 9"); })) << handler_->describe();
    close(handler_->popups[9], 9);
    close(window);
}

TEST_F(WindowEngine, CompletedDownloadReachesTheOwnerOnlyWhileOpen) {
    server_.setPage("/page", pageWithColor("page", css(Green)));
    std::shared_ptr<Window> window = open(server_.url("/page"));
    auto tempDir = std::make_shared<TempDir>();
    auto download = [&](const std::string& name) {
        std::filesystem::path path = tempDir->path() / name;
        // The stream is a temporary that ends with this statement, so the data is written and the
        // file closed before the download object is made.
        std::ofstream(path) << "data";
        return std::make_shared<CompletedDownload>(tempDir, path, name);
    };
    window->onDownloadCompleted(download("open.txt"));
    EXPECT_TRUE(handler_->logged("download 1 open.txt"));
    close(window);
    // The test still holds the window, so the call is valid after the clean-up. The download's
    // only owner is the temporary passed here; when the window doesn't keep it, it ends with this
    // statement and takes its file along.
    window->onDownloadCompleted(download("closed.txt"));
    EXPECT_FALSE(handler_->logged("download 1 closed.txt"));
    EXPECT_FALSE(std::filesystem::exists(tempDir->path() / "closed.txt")) << "the dropped file is deleted";
}

}
}
