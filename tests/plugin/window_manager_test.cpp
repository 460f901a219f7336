/*
 * Tests the window manager from both sides: HTTP requests sent as a browser would, and program
 * calls run through fixture.call. The fake host plays the owner. It answers window requests, with
 * queued handles or refusals where a test sets them, and records what it is told as lines of text
 * that the tests compare. Calling takeEvents before the step under test drops the lines that the
 * setup produced. The tests follow windows from creation, redirect and refusal through popups and
 * input events to closing.
 */
#include "window_test_support.hpp"

#include "pages.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

using test::Answer;
using test::FakeHost;
using test::renderPage;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;
using test::WindowFixtureOptions;

struct ManagerAnswerCase {
    std::string method;
    std::string path;
    int status;
    std::string body;
};

// One manager for the whole table, with window 1 open.
class WindowManagerAnswers : public testing::TestWithParam<ManagerAnswerCase> {
protected:
    // Runs once before the first row. The rows share this manager, so a row must not open or close
    // windows, and the rows for handle 1 rely on the window opened here.
    static void SetUpTestSuite() {
        fixture = new WindowFixture();
        fixture->open();
    }
    static void TearDownTestSuite() { delete fixture; }
    // Static because each row gets a test object of its own, while the manager has to outlive them
    // all.
    static WindowFixture* fixture;
};

WindowFixture* WindowManagerAnswers::fixture = nullptr;

TEST_P(WindowManagerAnswers, AnswersRequestsOutsideAnyWindowByTheTable) {
    const ManagerAnswerCase& c = GetParam();
    // Drops the line from the creation of window 1, so that the last check sees only what this
    // request caused.
    fixture->host->takeEvents();
    Answer answer = fixture->send(c.method, c.path);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    EXPECT_TRUE(fixture->host->events().empty()) << "no window may be asked for";
}

const std::string InvalidURI = "ERROR: Invalid request URI or method\n";
const std::string InvalidHandle = "ERROR: Invalid window handle\n";

// The rows show the order of the checks: first method and path form, then the window, then the
// token. 18446744073709551616 is 2^64 and does not fit a handle, so the path counts as malformed,
// while 18446744073709551615 is read and merely finds no window. Leading zeros are accepted: /007/
// asks for window 7, which is not open, and /001/x reaches window 1 and fails only for want of a
// token.
INSTANTIATE_TEST_SUITE_P(Table, WindowManagerAnswers, testing::Values(
    ManagerAnswerCase{"POST", "/", 400, InvalidURI},
    ManagerAnswerCase{"PUT", "/", 400, InvalidURI},
    ManagerAnswerCase{"get", "/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/goto", 400, InvalidURI},
    ManagerAnswerCase{"POST", "/goto/x", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/?x=1", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/7", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/x/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/18446744073709551616/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "//", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/7x/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/-7/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/+7/", 400, InvalidURI},
    ManagerAnswerCase{"GET", "/007/", 400, InvalidHandle},
    ManagerAnswerCase{"GET", "/18446744073709551615/", 400, InvalidHandle},
    ManagerAnswerCase{"GET", "/7/", 400, InvalidHandle},
    ManagerAnswerCase{"GET", "/0/", 400, InvalidHandle},
    ManagerAnswerCase{"POST", "/7/anything", 400, InvalidHandle},
    ManagerAnswerCase{"GET", "/1/", 403, "ERROR: Invalid CSRF token\n"},
    ManagerAnswerCase{"POST", "/001/x", 403, "ERROR: Invalid CSRF token\n"}
), test::CaseIndexName());

TEST(WindowManager, NewWindow_AsksOwnerAndRedirectsToTheWindow) {
    test::LogCapture log;
    WindowFixture fixture;
    Answer answer = fixture.get("/");
    ASSERT_EQ(answer.status, 200);
    // Opens a second window, since the plain request above has already created window 1; hence the
    // two "create" lines and handle 2.
    TestClient client = fixture.open();
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"create", "create"}));
    EXPECT_EQ(client.handle(), 2u);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    // The prefix is the handle followed by a 32-character token that the test can't know
    // beforehand, so it is read from the page; the 3 skips "/1/". If "/1/" were missing, npos + 3
    // would wrap round to 2 and the comparison with the rendered page would fail.
    std::string firstPrefix = "/1/" + answer.body.substr(answer.body.find("/1/") + 3, 32);
    EXPECT_EQ(answer.body, renderPage(writeRedirectHTML, TargetHTMLArgs{TestProgramName, firstPrefix, ""}));
    EXPECT_TRUE(log.contains("New window requested by user"));
    EXPECT_TRUE(log.contains("Creating window 1"));
    EXPECT_TRUE(log.contains("Creating window 2"));
}

TEST(WindowManager, NewWindow_WithForwardingRedirectsToPrev) {
    WindowFixtureOptions options;
    options.navigationForwarding = true;
    WindowFixture fixture(options);
    Answer answer = fixture.get("/");
    std::string prefix = "/1/" + answer.body.substr(answer.body.find("/1/") + 3, 32);
    // With navigation forwarding, the redirect leads to the window's prev/ address instead of its
    // main page.
    EXPECT_EQ(answer.body, renderPage(writeRedirectHTML, TargetHTMLArgs{TestProgramName, prefix, "prev/"}));
}

TEST(WindowManager, Goto_AsksOwnerForAWindowAtTheExactAddress) {
    WindowFixture fixture;
    TestClient client = fixture.open("/goto/http://example.test/a%20b?q=1&r=%41");
    fixture.open("/goto/");
    // The address arrives exactly as sent: the query stays attached, and %20 and %41 are not
    // decoded. An empty address is still an address, so it is recorded as "create " with a
    // trailing space, unlike the plain "create" of a request for "/".
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"create http://example.test/a%20b?q=1&r=%41", "create "}));
    EXPECT_EQ(client.handle(), 1u);
}

TEST(WindowManager, Goto_PassesOnlyValidUTF8) {
    WindowFixture fixture;
    // C3 A9 is a valid two-byte sequence and passes. FF can't occur in UTF-8 and is dropped. The
    // last C3 starts a sequence that "(" does not continue, so only the C3 goes and "(" is kept.
    fixture.open("/goto/http://example.test/caf\xC3\xA9\xFF\xC3(x");
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"create http://example.test/caf\xC3\xA9(x"}));
}

TEST(WindowManager, RefusedWindow_AnswersTheOwnersReason) {
    test::LogCapture log;
    WindowFixture fixture;
    // Queueing a text instead of a handle makes the owner refuse the window with that reason.
    fixture.host->queueCreateAnswer(std::string("Maximum number of concurrent windows exceeded"));
    Answer answer = fixture.get("/");
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "ERROR: Could not create window, reason: Maximum number of concurrent windows exceeded\n");
    EXPECT_TRUE(log.contains("Window creation denied (reason: Maximum number of concurrent windows exceeded)"));
    // A refusal must leave no window behind, so handle 1, which the first window would have had,
    // is still unknown.
    EXPECT_EQ(fixture.get("/1/").body, InvalidHandle);
}

struct UserAgentCase {
    // Complete header lines, each with its line end; an empty string sends no User-Agent at all.
    std::string headerLines;
    // 91 labels cover the qualities 10 to 100; the 92nd is PNG.
    size_t labels;
};

class WindowManagerUserAgent : public testing::TestWithParam<UserAgentCase> {};

TEST_P(WindowManagerUserAgent, SixteenBitWindowsGetsNoPNG) {
    WindowFixtureOptions options;
    // 101 means PNG, so a browser that can't have it shows whether the default is lowered to 100.
    options.defaultQuality = 101;
    WindowFixture fixture(options);
    TestClient client = fixture.open("/", GetParam().headerLines);
    std::optional<std::pair<std::vector<std::string>, size_t>> query;
    fixture.call([&]() { query = fixture.manager->qualitySelectorQuery(client.handle()); });
    ASSERT_TRUE(query);
    EXPECT_EQ(query->first.size(), GetParam().labels);
    // The last entry is selected either way: position 90 of 91 labels is quality 100, and position
    // 91 of 92 is PNG.
    EXPECT_EQ(query->second, GetParam().labels - 1) << "101 becomes 100 without PNG";
}

INSTANTIATE_TEST_SUITE_P(Table, WindowManagerUserAgent, testing::Values(
    UserAgentCase{"User-Agent: Mozilla/2.0 (compatible; MSIE 3.0; Windows 3.1)\r\n", 91},
    UserAgentCase{"User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; WIN16)\r\n", 91},
    UserAgentCase{"User-Agent: Mozilla/4.0 (Windows 16-Bit; U)\r\n", 91},
    UserAgentCase{"User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows 95)\r\n", 92},
    UserAgentCase{"", 92}
), test::CaseIndexName());

TEST(WindowManager, Close_ClosesWindowsInHandleOrderAndTellsTheOwnerAfterEach) {
    test::LogCapture log;
    WindowFixture fixture;
    // The handles are opened out of order, so that closing by handle (3, 5, 9) can be told apart
    // from closing by age (9, 3, 5).
    for(uint64_t handle : {9, 3, 5}) {
        fixture.host->queueCreateAnswer(handle);
        fixture.open();
    }
    fixture.host->takeEvents();
    fixture.closeManager();
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"closed 3", "closed 5", "closed 9"}));
    std::vector<std::string> closing;
    // The log also holds messages about creating windows, so only the shutdown lines are
    // collected, in the order they were written.
    for(const std::string& line : log.messages()) {
        if(line.find("due to plugin shutdown") != std::string::npos) {
            closing.push_back(line);
        }
    }
    EXPECT_EQ(closing, (std::vector<std::string>{
        "Closing window 3 due to plugin shutdown",
        "Closing window 5 due to plugin shutdown",
        "Closing window 9 due to plugin shutdown",
    }));
    // Shutdown is checked before anything else about the request: even "/nothing", otherwise a
    // malformed path, gets the 503.
    for(std::string path : {"/", "/3/", "/nothing"}) {
        Answer answer = fixture.get(path);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "ERROR: Service is shutting down\n");
    }
    std::string reason;
    // Starts as true, so that the false checked below can only come from the call. A popup request
    // after close() is refused with a reason and does not end the process, even though parent 3 is
    // gone.
    bool accepted = true;
    fixture.call([&]() { accepted = fixture.manager->createPopupWindow(3, 4, reason); });
    EXPECT_FALSE(accepted);
    EXPECT_EQ(reason, "Plugin is shutting down");
}

TEST(WindowManager, CloseWindow_RemovesTheWindowWithoutTellingTheOwner) {
    test::LogCapture log;
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    fixture.host->takeEvents();
    fixture.call([&]() { fixture.manager->closeWindow(client.handle()); });
    EXPECT_TRUE(log.contains("Closing window 1 as requested by program"));
    Answer answer = client.get("/");
    EXPECT_EQ(answer.status, 400);
    // The client still uses its old token, but the handle is looked up first, so the answer is
    // about the handle.
    EXPECT_EQ(answer.body, InvalidHandle);
    fixture.closeManager();
    // The window left the manager when the program closed it, so closing the manager finds nothing
    // to report.
    EXPECT_TRUE(fixture.host->events().empty());
}

// May be called for open windows only; an unknown handle ends the process.
TEST(WindowManager, NeedsClipboardButtonQuery_AnswersTrueForOpenWindows) {
    WindowFixture fixture;
    TestClient first = fixture.open();
    TestClient second = fixture.open();
    fixture.call([&]() {
        EXPECT_TRUE(fixture.manager->needsClipboardButtonQuery(first.handle()));
        EXPECT_TRUE(fixture.manager->needsClipboardButtonQuery(second.handle()));
    });
}

TEST(WindowManager, Popup_ReportsThroughTheManagerUnderItsOwnHandle) {
    test::LogCapture log;
    WindowFixture fixture;
    TestClient parent = fixture.open();
    parent.loadPage();
    // A marker that shows the reason is left alone when the popup is accepted.
    std::string reason = "untouched";
    bool accepted = false;
    fixture.call([&]() { accepted = fixture.manager->createPopupWindow(parent.handle(), 77, reason); });
    ASSERT_TRUE(accepted);
    EXPECT_EQ(reason, "untouched");
    EXPECT_TRUE(log.contains("Creating popup window 77 with parent 1 as requested by the program"));
    // The popup's address reaches the browser through the parent's next iframe answer. In the
    // path, 1 is the index of the parent's loaded page; the 5 after it has to be a number, but
    // does not end up in the route.
    TestClient popup = fixture.open(parent.prefix() + "/iframe/1/5/");
    ASSERT_EQ(popup.handle(), 77u);
    popup.loadPage();
    fixture.host->takeEvents();
    popup.image("MDBL_3_4/");
    // Both lines carry the popup's handle 77, not the parent's 1. The resize comes from the width
    // and height in the image request and is reported after the request's input events.
    EXPECT_EQ(fixture.host->events(), (std::vector<std::string>{"dblclick 77 3 4 0", "resize 77 800 600"}));
}

TEST(WindowManager, LongImageRequest_HandlesEveryEvent) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    std::string events;
    size_t count = 0;
    // The server takes request targets up to 16384 characters.
    while(client.prefix().size() + 40 + events.size() + 8 < 16384) {
        // Each event has 8 characters, which is the 8 in the loop condition, and the 40 leaves
        // room for the indices and sizes of the image path. With a 35-character prefix the loop
        // adds 2038 events, 16304 characters in all, which keeps the target just below the limit.
        events += "MMO_1_2/";
        ++count;
    }
    Answer answer = client.image(events);
    ASSERT_EQ(answer.status, 200);
    std::vector<std::string> recorded = fixture.host->events();
    // Counts only the moves, because the same request can record other lines, such as a resize.
    EXPECT_EQ((size_t)std::count(recorded.begin(), recorded.end(), "move 1 1 2"), count);
}

}
}
