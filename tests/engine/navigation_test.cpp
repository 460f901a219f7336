// Navigation, history and the load callbacks, with the pages' own titles.

#include "engine_test_support.hpp"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>

#include <chrono>
#include <functional>
#include <thread>

namespace enginetest {
namespace {

std::string titledPage(const std::string& title) {
    return "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
}

// A loopback port that nothing listens on.
int unusedPort() {
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket.address().port();
}

using EngineNavigation = EngineTest;

TEST_F(EngineNavigation, LoadBackForwardAndReloadReportTheirCallbacks) {
    server_.setPage("/a", titledPage("a"));
    server_.setPage("/b", titledPage("b"));
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadingStateChange stopped"); })) << describe(client);
    CefRefPtr<CefBrowser> browser = client->browser();
    EXPECT_FALSE(browser->CanGoBack());

    browser->GetMainFrame()->LoadURL(server_.url("/b"));
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadingStateChange stopped back") && client->title() == "b"; })) << describe(client);
    const std::vector<std::string> expected = {
        "OnLoadingStateChange loading",
        "OnBeforeBrowse " + server_.url("/b"),
        "OnAddressChange " + server_.url("/b"),
        "OnLoadStart " + server_.url("/b"),
        "OnLoadEnd " + server_.url("/b") + " 200",
        "OnLoadingStateChange stopped back",
    };
    std::vector<std::string> seen;
    bool afterA = false;
    for(const std::string& entry : client->log()) {
        afterA = afterA || entry == "OnLoadingStateChange stopped";
        if(afterA && entry != "OnLoadingStateChange stopped" && entry.rfind("OnTitleChange", 0) != 0) {
            seen.push_back(entry);
        }
    }
    EXPECT_EQ(seen, expected) << describe(client);
    EXPECT_TRUE(browser->CanGoBack());
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server_.url("/b"));

    browser->GoBack();
    ASSERT_TRUE(runUntil([&]() { return client->title() == "a" && browser->CanGoForward(); })) << describe(client);
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString(), server_.url("/a"));
    browser->GoForward();
    ASSERT_TRUE(runUntil([&]() { return client->title() == "b" && !browser->CanGoForward(); })) << describe(client);

    size_t loadsOfB = client->count("OnLoadStart " + server_.url("/b"));
    browser->Reload();
    EXPECT_TRUE(runUntil([&]() { return client->count("OnLoadStart " + server_.url("/b")) > loadsOfB; })) << describe(client);
    closeBrowser(client);
}

// Changes its fragment every 20 ms for 4 s, then titles the page "flooded".
const char* const FragmentFloodFrame = R"html(<html><body><script>
const end = Date.now() + 4000;
let changes = 0;
const timer = setInterval(() => {
  location.hash = 'f' + ++changes;
  if (Date.now() > end) { clearInterval(timer); parent.document.title = 'flooded'; }
}, 20);
</script></body></html>)html";

// Frames that keep navigating; meanwhile the main frame changes its own fragment.
const char* const FramesPage = R"html(<html><head><title>frames</title></head><body><script>
for (let i = 0; i < 4; ++i) document.write('<iframe src="/fragments" width="20" height="20"></iframe>');
setTimeout(() => { location.hash = 'main'; }, 1000);
</script></body></html>)html";

// Where the entry is in the client's log, or the log's end.
size_t placeOf(const CefRefPtr<RecordingClient>& client, const std::function<bool(const std::string&)>& isEntry, size_t from = 0) {
    const std::vector<std::string>& log = client->log();
    for(size_t i = from; i < log.size(); ++i) {
        if(isEntry(log[i])) {
            return i;
        }
    }
    return log.size();
}

// The history is asked again and again while frames keep navigating: the
// stop is reported all the same, at once, with the flags last known (before,
// it waited for a history answer that nothing new followed: until the frames
// were done).
TEST_F(EngineNavigation, TheStopOfLoadingIsReportedWhileFramesKeepNavigating) {
    server_.setPage("/fragments", FragmentFloodFrame);
    server_.setPage("/frames", FramesPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/frames")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "flooded"; })) << describe(client);
    size_t mainChange = placeOf(client, [&](const std::string& entry) { return entry == "OnAddressChange " + server_.url("/frames#main"); });
    size_t stop = placeOf(client, [](const std::string& entry) { return entry.rfind("OnLoadingStateChange stopped", 0) == 0; }, mainChange);
    size_t flooded = placeOf(client, [](const std::string& entry) { return entry == "OnTitleChange flooded"; });
    EXPECT_LT(mainChange, flooded) << describe(client);
    EXPECT_LT(stop, flooded) << "the stop waited for the frames to end" << describe(client);
    EXPECT_TRUE(runUntil([&]() { return !client->browser()->IsLoading(); })) << describe(client);
    closeBrowser(client);
}

// An untitled page is titled by its address, cut to what a title may hold
// (an address of Chromium's may be 2 MiB long; a fragment never reaches the server).
TEST_F(EngineNavigation, AnUntitledPageAtALongAddressIsTitledByItsAddressCut) {
    server_.setPage("/untitled", "<html><body>untitled</body></html>");
    const std::string address = server_.url("/untitled#") + std::string(200000, 'x');
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, address));
    ASSERT_TRUE(runUntil([&]() { return client->title().rfind(server_.url("/untitled#x"), 0) == 0; })) << describe(client);
    EXPECT_EQ(client->title(), address.substr(0, 4096));
    closeBrowser(client);
}

// As in CEF, a load that fails before its commit has no OnLoadStart, also not
// when Chromium's error page commits under its address (before or after the
// failure is reported): a start would tell the client that a page loads.
TEST_F(EngineNavigation, FailedLoadReportsItsErrorAndNoStart) {
    server_.setPage("/a", titledPage("a"));
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "a"; })) << describe(client);
    const std::string refused = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/";
    client->browser()->GetMainFrame()->LoadURL(refused);
    EXPECT_TRUE(runUntil([&]() {
        return client->logged("OnLoadError -102 " + refused + " main") && client->logged("OnAddressChange " + refused);
    })) << describe(client);
    EXPECT_FALSE(client->logged("OnLoadStart " + refused)) << describe(client);
    closeBrowser(client);
}

// Answers with the status and no body, chunked: no length tells it is empty.
Route emptyChunkedAnswer(Poco::Net::HTTPResponse::HTTPStatus status) {
    return [status](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatusAndReason(status);
        response.setChunkedTransferEncoding(true);
        response.send().flush();
    };
}

// Answers 404 with a titled page whose body never ends: more of it comes
// every 100 ms until the connection ends (or half a minute has passed).
void endlessErrorAnswer(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
    response.setContentType("text/html");
    response.setChunkedTransferEncoding(true);
    std::ostream& body = response.send();
    body << titledPage("endless");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while(body.flush() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        body << "<!-- more -->";
    }
}

struct ErrorAnswer {
    const char* path;
    // The title the page shows, or none when the load fails.
    const char* title;
};

// As Chromium shows its own error page for an error status without a body,
// whichever binary runs: the load fails with ERR_HTTP_RESPONSE_CODE_FAILURE
// and has no start. An error status with a body is an ordinary page, shown
// as it comes, also when its body never ends.
TEST_F(EngineNavigation, ErrorStatusWithoutABodyFailsTheLoad) {
    server_.setPage("/a", titledPage("a"));
    server_.setRoute("/failing", emptyChunkedAnswer(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR));
    server_.setRoute("/endless", endlessErrorAnswer);
    server_.setRoute("/gone", [](Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response) {
        response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        response.setContentType("text/html");
        response.send() << titledPage("gone");
    });
    const ErrorAnswer answers[] = {
        {"/missing", nullptr},  // 404 with Content-Length 0
        {"/gone", "gone"},
        {"/failing", nullptr},
        {"/endless", "endless"},
    };
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "a"; })) << describe(client);
    for(const ErrorAnswer& answer : answers) {
        const std::string url = server_.url(answer.path);
        client->browser()->GetMainFrame()->LoadURL(url);
        if(answer.title) {
            EXPECT_TRUE(runUntil([&]() { return client->title() == answer.title; })) << answer.path << describe(client);
            EXPECT_FALSE(client->logged("OnLoadError -379 " + url + " main"));
            continue;
        }
        EXPECT_TRUE(runUntil([&]() {
            return client->logged("OnLoadError -379 " + url + " main") &&
                   client->logged("OnAddressChange " + url);
        })) << answer.path << describe(client);
        EXPECT_FALSE(client->logged("OnLoadStart " + url)) << answer.path << describe(client);
    }
    closeBrowser(client);
}

TEST_F(EngineNavigation, CancelledNavigationEndsAsAborted) {
    server_.setPage("/a", titledPage("a"));
    server_.setPage("/blocked", titledPage("blocked"));
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    client->blockAddressesContaining("/blocked");
    ASSERT_TRUE(openBrowser(client, server_.url("/a")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "a"; })) << describe(client);
    client->browser()->GetMainFrame()->LoadURL(server_.url("/blocked"));
    EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + server_.url("/blocked") + " main"); })) << describe(client);
    EXPECT_TRUE(client->logged("OnBeforeBrowse " + server_.url("/blocked") + " cancelled"));
    EXPECT_NE(client->title(), "blocked");
    closeBrowser(client);
}

}
}
