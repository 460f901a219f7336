/*
 * Sends HTTP requests to windows behind a running server and checks the status, body, headers and
 * the events that reach the fake host. The table test shares one fixture and its manager, opens a
 * new window for each case and fills the placeholders of the case from that window's client. The
 * second fixture creates a Window directly and keeps its own pointer to it, so the window can
 * still be asked after close. Requests leave from the test thread, while direct calls on the
 * window go through the server's API queue.
 */
#include "window_test_support.hpp"

#include "pages.hpp"
#include "secrets.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

using test::Answer;
using test::FakeHost;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;

// One request with the answer and host events it must produce. A case that stops after the body
// has an empty event list, which means the host must see nothing at all, not that events are
// ignored.
struct DispatchCase {
    std::string method;
    // {P} the window's path prefix, {H} its handle, {S} its path secret.
    std::string path;
    int status;
    std::string body;
    std::vector<std::string> events = {};
};

// Fills in the placeholders one after another, searching from the start of the text after each
// replacement. A value must therefore not contain its own placeholder, or the loop would not end.
// With handle 7, "navigate {H} 0" becomes "navigate 7 0", and "{P}/" becomes "/7/", the secret and
// a slash, since the prefix has no slash at its end.
std::string expand(std::string text, const TestClient& client) {
    for(auto [name, value] : std::vector<std::pair<std::string, std::string>>{
        {"{P}", client.prefix()}, {"{H}", std::to_string(client.handle())}, {"{S}", client.secret()}
    }) {
        for(size_t pos; (pos = text.find(name)) != std::string::npos;) {
            text.replace(pos, name.size(), value);
        }
    }
    return text;
}

// Bodies are compared in full, so the line break at the end counts: the token error has one, the
// other three do not.
const std::string InvalidURI = "ERROR: Invalid request URI or method";
const std::string InvalidToken = "ERROR: Invalid CSRF token\n";
const std::string Outdated = "ERROR: Outdated request";
const std::string OutdatedDownload = "ERROR: Outdated download index";
// The body is an HTML page, checked where its feature is tested.
const std::string Page = "<page>";

// One manager for the whole table; each case has a window of its own.
class WindowDispatch : public testing::TestWithParam<DispatchCase> {
protected:
    // Built once before the first case and deleted after the last, so the handle counter and the
    // event record of the host carry over from case to case.
    static void SetUpTestSuite() { fixture = new WindowFixture(); }
    static void TearDownTestSuite() { delete fixture; }
    static WindowFixture* fixture;
};

WindowFixture* WindowDispatch::fixture = nullptr;

// The client page has been loaded once: the page-load index is 1.
TEST_P(WindowDispatch, AnswersByTheRouteTable) {
    const DispatchCase& c = GetParam();
    // The handle and secret are known only once the window is open, which is why the table holds
    // placeholders and the path is expanded afterwards.
    TestClient client = fixture->open();
    client.loadPage();
    // Drops what opening and loading have recorded, such as "create", and anything left by earlier
    // cases on the shared host. Without this the comparison below would not be about this request
    // alone.
    fixture->host->takeEvents();
    Answer answer = fixture->send(c.method, expand(c.path, client));
    EXPECT_EQ(answer.status, c.status);
    // For this marker only the content type is compared; the markup itself is not looked at here.
    // Any other body must match exactly and be plain text.
    if(c.body == Page) {
        EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=UTF-8");
    } else {
        EXPECT_EQ(answer.body, c.body);
        EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=UTF-8");
    }
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache, no-store, must-revalidate");
    std::vector<std::string> events;
    // Expected events need expanding too: the handle depends on how many windows the shared host
    // has handed out before this case.
    for(const std::string& line : c.events) {
        events.push_back(expand(line, client));
    }
    // The whole record is compared, in order, so an unexpected extra event fails the case just as
    // a missing one does.
    EXPECT_EQ(fixture->host->events(), events);
    if(c.status != 200) {
        // The image request carries the page-load index that the client read earlier. The rows
        // with index 0 and 2 show that another index is answered as outdated, so success here
        // means that the refused request did not move it.
        EXPECT_EQ(client.image().status, 200) << "a refused request leaves the window as it was";
    }
}

// The large numbers sit at the edges of the integer types. 2147483648 is one more than a 32-bit
// int holds. 18446744073709551616 is 2^64 and would wrap to 0, and 18446744073709551617 would wrap
// to 1, the current page-load index, so an unnoticed overflow in the iframe row would be answered
// with "OK". Leading zeros are accepted in the iframe index but not in the handle or in the third
// image field. A secret with one character too many is an invalid URI, while a wrong one of the
// right length is a token error.
INSTANTIATE_TEST_SUITE_P(Table, WindowDispatch, testing::Values(
    DispatchCase{"GET", "{P}/", 200, Page, {"navigate {H} 0", "leave {H} 0 0", "blur {H}"}},
    DispatchCase{"GET", "{P}", 400, InvalidURI},
    DispatchCase{"POST", "{P}/", 400, InvalidURI},
    DispatchCase{"GET", "/{H}/0123456789abcdefghijABCDEFGHIJ/", 403, InvalidToken},
    DispatchCase{"GET", "/{H}/", 403, InvalidToken},
    DispatchCase{"GET", "/00{H}/{S}/", 403, InvalidToken},
    DispatchCase{"GET", "/{H}/{S}X/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/?x=1", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/12345678901/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/0/mdn_1_2_0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/0/MDN_1_2_0", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/2/10/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/123456789012345678901/1/1/10/10/0/", 400, InvalidURI},
    DispatchCase{"POST", "{P}/image/1/1/1/10/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/0", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/2147483648/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/18446744073709551616/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/1a/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/01/10/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/+1/1/1/10/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/0//", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/1/1/1/10/10/0/MMO_1_1//", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image//1/1/10/10/0/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/image/0/1/1/10/10/0/MMO_1_1/", 400, Outdated},
    DispatchCase{"GET", "{P}/image/2/1/1/10/10/0/MMO_1_1/", 400, Outdated},
    DispatchCase{"GET", "{P}/iframe/1/", 400, InvalidURI},
    DispatchCase{"POST", "{P}/iframe/1/2/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/iframe/0/2/", 400, Outdated},
    DispatchCase{"GET", "{P}/iframe/1/2/", 200, "OK"},
    DispatchCase{"GET", "{P}/iframe/001/2/", 200, "OK"},
    DispatchCase{"GET", "{P}/iframe/1/123456789012345678901234567890/", 200, "OK"},
    DispatchCase{"GET", "{P}/iframe/18446744073709551617/2/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/iframe/1/x/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/iframe/1/2", 400, InvalidURI},
    DispatchCase{"GET", "{P}/download/9/a.txt", 400, OutdatedDownload},
    DispatchCase{"GET", "{P}/download/0/x", 400, OutdatedDownload},
    DispatchCase{"GET", "{P}/download/9", 400, InvalidURI},
    DispatchCase{"GET", "{P}/download/9/", 400, OutdatedDownload},
    DispatchCase{"GET", "{P}/download/9/a/b", 400, OutdatedDownload},
    DispatchCase{"GET", "{P}/download//x", 400, InvalidURI},
    DispatchCase{"GET", "{P}/download/x9/x", 400, InvalidURI},
    DispatchCase{"GET", "{P}/download/123456789012345678901/x", 400, InvalidURI},
    DispatchCase{"POST", "{P}/download/1/x", 400, InvalidURI},
    DispatchCase{"GET", "{P}/upload/", 200, Page},
    DispatchCase{"GET", "{P}/upload", 400, InvalidURI},
    // A window that asks for no file: the canceled page, before the body is read.
    DispatchCase{"POST", "{P}/upload/", 200, Page},
    DispatchCase{"PUT", "{P}/upload/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/close/0/", 400, Outdated},
    DispatchCase{"GET", "{P}/close/1", 400, InvalidURI},
    DispatchCase{"GET", "{P}/close/18446744073709551616/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/close/1/x", 400, InvalidURI},
    DispatchCase{"GET", "{P}/close//", 400, InvalidURI},
    DispatchCase{"GET", "{P}/Prev/", 400, InvalidURI},
    DispatchCase{"POST", "{P}/next/", 400, InvalidURI},
    DispatchCase{"GET", "{P}/goto", 400, InvalidURI},
    DispatchCase{"POST", "{P}/goto/x", 400, InvalidURI}
), test::CaseIndexName());

// Hands a window's reports straight to the fake host, without a manager.
class HostAdapter : public WindowEventHandler {
public:
    // Shares ownership of the host, so the test can read the record while the window still holds
    // this adapter. Each call is passed on with the same arguments, which gives the same event
    // lines as a window behind a manager.
    explicit HostAdapter(std::shared_ptr<FakeHost> host) : host_(std::move(host)) {}

    // Would be recorded as "closed 5" for the window below. The test of the closed window relies
    // on this line being absent after a close by the owner.
    void onWindowClose(uint64_t window) override { host_->onWindowManagerCloseWindow(window); }
    void onWindowFetchImage(uint64_t window, const PutImageFunc& putImage) override { host_->onWindowManagerFetchImage(window, putImage); }
    void onWindowResize(uint64_t window, size_t width, size_t height) override { host_->onWindowManagerResizeWindow(window, width, height); }
    void onWindowMouseDown(uint64_t window, int x, int y, int button) override { host_->onWindowManagerMouseDown(window, x, y, button); }
    void onWindowMouseUp(uint64_t window, int x, int y, int button) override { host_->onWindowManagerMouseUp(window, x, y, button); }
    void onWindowMouseMove(uint64_t window, int x, int y) override { host_->onWindowManagerMouseMove(window, x, y); }
    void onWindowMouseDoubleClick(uint64_t window, int x, int y, int button) override { host_->onWindowManagerMouseDoubleClick(window, x, y, button); }
    void onWindowMouseWheel(uint64_t window, int x, int y, int delta) override { host_->onWindowManagerMouseWheel(window, x, y, delta); }
    void onWindowMouseLeave(uint64_t window, int x, int y) override { host_->onWindowManagerMouseLeave(window, x, y); }
    void onWindowKeyDown(uint64_t window, int key) override { host_->onWindowManagerKeyDown(window, key); }
    void onWindowKeyUp(uint64_t window, int key) override { host_->onWindowManagerKeyUp(window, key); }
    void onWindowLoseFocus(uint64_t window) override { host_->onWindowManagerLoseFocus(window); }
    void onWindowNavigate(uint64_t window, int direction) override { host_->onWindowManagerNavigate(window, direction); }
    void onWindowNavigateToURI(uint64_t window, std::string uri) override { host_->onWindowManagerNavigateToURI(window, std::move(uri)); }
    void onWindowUploadFile(uint64_t window, std::string name, std::shared_ptr<FileUpload> file) override {
        host_->onWindowManagerUploadFile(window, std::move(name), std::move(file));
    }
    void onWindowCancelFileUpload(uint64_t window) override { host_->onWindowManagerCancelFileUpload(window); }

private:
    std::shared_ptr<FakeHost> host_;
};

// A window on its own behind the server, so that it can be asked after it
// has closed. "/" reaches its first answer, as from the manager.
class LoneWindowTest : public testing::Test {
protected:
    // The server exists before the window does. Its handler reads the member when a request
    // arrives, so no request may be sent until the constructor body has run.
    LoneWindowTest()
        : host(std::make_shared<FakeHost>()),
          server([this](std::shared_ptr<HTTPRequest> request) {
              // "/" has neither handle nor secret in it, so it cannot go through the window's own
              // path check. The path is read before the request is moved away.
              if(request->path() == "/") {
                  window->handleInitialForwardHTTPRequest(std::move(request));
              } else {
                  window->handleHTTPRequest(std::move(request));
              }
          })
    {
        server.api.call([&]() {
            // Handle 5 is fixed here, and the tests use it in their paths and event lines.
            window = Window::create(
                std::make_shared<HostAdapter>(host), 5, std::make_shared<SecretGenerator>(), TestProgramName, true, 80, false,
                test::testWindowTimings()
            );
            // Takes the window's own shared pointer, which this code has only after create has
            // returned.
            window->afterConstruct_(window);
        });
    }

    // Closing comes before letting go of the window, and both happen in the API queue. The flag
    // keeps a window that the test has already closed from being closed twice.
    ~LoneWindowTest() override {
        server.api.call([&]() {
            if(!closed_) {
                window->close();
            }
            window.reset();
        });
    }

    // Keeps the pointer, so the server can go on passing requests to the closed window.
    void closeWindow() {
        server.api.call([&]() { window->close(); });
        closed_ = true;
    }

    // Members are destroyed in reverse order, so the server, whose handler uses the window, goes
    // before the window and the host.
    std::shared_ptr<FakeHost> host;
    std::shared_ptr<Window> window;
    test::ServerFixture server;

private:
    bool closed_ = false;
};

TEST_F(LoneWindowTest, ClosedWindow_RefusesEveryRequestAfterTheSecretCheck) {
    TestClient client = TestClient::open(server.port());
    ASSERT_EQ(client.handle(), 5u);
    client.loadPage();
    // Shows that the window answered normally before the close, so the refusals below come from
    // the close.
    ASSERT_EQ(client.image().status, 200);
    closeWindow();
    // "/nothing" would otherwise be an invalid URI. That it gets the same answer as the valid
    // forms shows that the closed state is checked before the route.
    for(std::string rest : {"/", "/image/1/2/1/800/600/0/", "/iframe/1/1/", "/nothing"}) {
        Answer answer = client.get(rest);
        EXPECT_EQ(answer.status, 400) << rest;
        EXPECT_EQ(answer.body, "ERROR: Window has been closed\n") << rest;
    }
    // A wrong secret still gets the token error, so a client without the secret does not learn
    // that the window is closed.
    Answer foreign = test::httpSend(server.port(), "GET", "/5/0123456789abcdefghijABCDEFGHIJ/image/");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, InvalidToken);
    Answer first = test::httpSend(server.port(), "GET", "/");
    EXPECT_EQ(first.status, 400);
    EXPECT_EQ(first.body, "ERROR: Window has been closed\n");
    EXPECT_FALSE(host->hasEvent("closed 5")) << "a window closed by its owner does not report it";
}

TEST_F(LoneWindowTest, ClosedWindow_HandsTheCompressorOneWhitePixel) {
    closeWindow();
    std::vector<uint8_t> pixels;
    size_t width = 0;
    size_t height = 0;
    size_t pitch = 0;
    server.api.call([&]() {
        window->onImageCompressorFetchImage([&](const uint8_t* image, size_t w, size_t h, size_t p) {
            // Copies the four bytes of the pixel inside the callback, so that the test does not
            // depend on the pointer afterwards.
            pixels.assign(image, image + 4);
            width = w;
            height = h;
            pitch = p;
        });
    });
    EXPECT_EQ(pixels, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(height, 1u);
    // The pitch counts pixels, not bytes: a row of one pixel has four bytes but a pitch of 1.
    EXPECT_EQ(pitch, 1u);
}

}
}
