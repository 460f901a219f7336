// The application's own scheme: its pages served by the factory's handlers,
// its address shown as it is, form posts reaching the handler, and web pages
// kept away from it.

#include "engine_test_support.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "browsers/browser_engine.hpp"
#include "cef_scheme.hpp"
#include "cef_task.hpp"

namespace enginetest {
namespace {

// The fragment "#post" makes the page submit its own form, so a test can cause a post without
// input events. The submit button has no name, which leaves "bookmark5=on" as the whole body.
const char* const SchemePage = R"(<html><head><title>Bookmarks</title></head><body style="margin:0">
<form method="POST" action="wandelcroft://bookmarks/"><input type="hidden" name="bookmark5" value="on">
<input type="submit" value="Remove selected"></form>
<script>if (location.hash === '#post') document.forms[0].requestSubmit();</script></body></html>)";

const char* const NotFoundPage = "<html><head><title>404 Not Found</title></head><body>404 Not Found</body></html>";

// Answers from memory, a few bytes per read.
class StringHandler : public CefResourceHandler {
public:
    StringHandler(int status, std::string body) : status_(status), body_(std::move(body)) {}

    // Setting handleRequest and returning true accepts the request at once, so the callback is
    // never needed to continue it.
    bool Open(CefRefPtr<CefRequest>, bool& handleRequest, CefRefPtr<CefCallback>) override {
        handleRequest = true;
        return true;
    }
    void GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& responseLength, CefString&) override {
        responseLength = (int64_t)body_.size();
        response->SetStatus(status_);
        // Every status but 200 is worded "Not Found", so another status would need its own text
        // here.
        response->SetStatusText(status_ == 200 ? "OK" : "Not Found");
        response->SetMimeType("text/html");
        response->SetCharset("UTF-8");
    }
    bool Read(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefResourceReadCallback>) override {
        // Takes the smallest of the caller's buffer, what is left and 100 bytes, so that a page
        // needs several reads. A body of 250 bytes given a large buffer goes out as 100, 100 and
        // 50; the next call finds 0 left and returns false, which ends the body.
        bytesRead = (int)std::min({(size_t)bytesToRead, body_.size() - readPos_, (size_t)100});
        memcpy(dataOut, body_.data() + readPos_, (size_t)bytesRead);
        readPos_ += (size_t)bytesRead;
        return bytesRead > 0;
    }
    // Moving to the end leaves nothing for a later Read to hand out.
    void Cancel() override { readPos_ = body_.size(); }

private:
    int status_;
    std::string body_;
    // Never passes body_.size(), or the unsigned subtraction in Read would wrap round to a huge
    // count.
    size_t readPos_ = 0;

    IMPLEMENT_REFCOUNTING(StringHandler);
};

// Serves the scheme as the host does and records every request it is asked for.
class RecordingFactory : public CefSchemeHandlerFactory {
public:
    struct Seen {
        std::string url;
        std::string method;
        std::string body;
        std::string origin;
        bool onUiThread;
    };

    // Each request gets a handler of its own, because a handler keeps its read position. The
    // address is compared whole: a further path, a query or another host gets the 404 page.
    CefRefPtr<CefResourceHandler> Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&, CefRefPtr<CefRequest> request) override {
        std::string url = request->GetURL().ToString();
        std::lock_guard<std::mutex> lock(mutex_);
        // The thread is noted here because CefCurrentlyOn answers for the calling thread and could
        // not be asked afterwards.
        seen_.push_back({url, request->GetMethod().ToString(), bodyOf(request), request->GetHeaderByName("Origin").ToString(),
                         CefCurrentlyOn(TID_UI)});
        return url == "wandelcroft://bookmarks/" ? new StringHandler(200, SchemePage) : new StringHandler(404, NotFoundPage);
    }

    // Hands out a copy made under the lock, so tests can walk it while further requests are being
    // recorded.
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    // Leaves the locking to seen(); holding mutex_ here as well would deadlock, as std::mutex is
    // not recursive.
    bool saw(const std::string& method, const std::string& url) const {
        for(const Seen& request : seen()) {
            if(request.method == method && request.url == url) {
                return true;
            }
        }
        return false;
    }

private:
    // Joins the elements of the post in their order; a request without post data, such as a plain
    // GET, gives an empty string.
    static std::string bodyOf(CefRefPtr<CefRequest> request) {
        std::string body;
        if(CefRefPtr<CefPostData> postData = request->GetPostData()) {
            CefPostData::ElementVector elements;
            postData->GetElements(elements);
            for(const CefRefPtr<CefPostDataElement>& element : elements) {
                std::string bytes(element->GetBytesCount(), '\0');
                element->GetBytes(bytes.size(), bytes.data());
                body += bytes;
            }
        }
        return body;
    }

    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;

    IMPLEMENT_REFCOUNTING(RecordingFactory);
};

class EngineOwnScheme : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // A fatal failure in SetUp keeps the test's body from running, so no test goes on without
        // its factory.
        ASSERT_TRUE(CefRegisterSchemeHandlerFactory(OwnScheme, "", factory_));
    }

    // GoogleTest builds a new fixture for each test, so the record starts empty; the tests that
    // expect no request at all rely on that.
    CefRefPtr<RecordingFactory> factory_ = new RecordingFactory();
};

bool mentionsReservedAddress(const CefRefPtr<RecordingClient>& client) {
    for(const std::string& entry : client->log()) {
        if(entry.find(".invalid") != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST_F(EngineOwnScheme, PageLoadedByTheHostShowsTheSchemesAddress) {
    const std::string address = "wandelcroft://bookmarks/";
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, address));
    // Waits for the title and the end of the load together, so it does not matter which is
    // reported first.
    ASSERT_TRUE(runUntil([&]() { return client->title() == "Bookmarks" && client->logged("OnLoadEnd " + address + " 200"); })) << describe(client);
    EXPECT_TRUE(client->logged("OnBeforeBrowse " + address)) << describe(client);
    EXPECT_TRUE(client->logged("OnAddressChange " + address)) << describe(client);
    EXPECT_TRUE(client->logged("OnLoadStart " + address)) << describe(client);
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), address);
    EXPECT_FALSE(mentionsReservedAddress(client)) << describe(client);
    // Checked before the loop, which would pass without testing anything if no request had been
    // recorded.
    ASSERT_TRUE(factory_->saw("GET", address));
    for(const RecordingFactory::Seen& request : factory_->seen()) {
        EXPECT_FALSE(request.onUiThread) << request.url;
    }
    closeBrowser(client);
}

TEST_F(EngineOwnScheme, OtherAddressesGetTheHandlersNotFoundPage) {
    const std::string address = "wandelcroft://elsewhere/page?x=1";
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, address));
    // The handler's 404 is still a completed load, reported by OnLoadEnd with its status. The
    // other host and the query reach the same factory.
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + address + " 404"); })) << describe(client);
    EXPECT_TRUE(runUntil([&]() { return client->title() == "404 Not Found"; })) << describe(client);
    EXPECT_TRUE(factory_->saw("GET", address));
    closeBrowser(client);
}

TEST_F(EngineOwnScheme, FormPostOfTheSchemesPageReachesTheHandlerWithItsBodyAndOrigin) {
    const std::string address = "wandelcroft://bookmarks/";
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    // The factory has to see this address without its fragment: with it, the comparison in Create
    // would choose the 404 page, which has no form to submit.
    ASSERT_TRUE(openBrowser(client, address + "#post"));
    ASSERT_TRUE(runUntil([&]() { return factory_->saw("POST", address); })) << describe(client);
    for(const RecordingFactory::Seen& request : factory_->seen()) {
        if(request.method == "POST") {
            EXPECT_EQ(request.body, "bookmark5=on");
            EXPECT_EQ(request.origin, "wandelcroft://bookmarks");
        }
    }
    // The form's action has no fragment, so the page that answers the post does not submit again.
    EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + address + " 200"); })) << describe(client);
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), address);
    closeBrowser(client);
}

TEST_F(EngineOwnScheme, BackToTheSchemesPageIsServedAgain) {
    const std::string address = "wandelcroft://bookmarks/";
    server_.setPage("/web", "<html><head><title>web</title></head><body>web</body></html>");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    ASSERT_TRUE(openBrowser(client, address));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "Bookmarks"; })) << describe(client);
    client->browser()->GetMainFrame()->LoadURL(server_.url("/web"));
    // The title alone is not enough: GoBack below needs the browser to know of the earlier entry.
    ASSERT_TRUE(runUntil([&]() { return client->title() == "web" && client->browser()->CanGoBack(); })) << describe(client);
    // Counted once the web page is up, so a higher count later shows that going back asked the
    // factory again.
    size_t served = factory_->seen().size();
    client->browser()->GoBack();
    ASSERT_TRUE(runUntil([&]() { return client->title() == "Bookmarks"; })) << describe(client);
    EXPECT_GT(factory_->seen().size(), served);
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), address);
    closeBrowser(client);
}

TEST_F(EngineOwnScheme, RedirectsFromTheWebToTheSchemeAreRefused) {
    const std::string reserved = engine::BrowserEngine::current()->schemes().engineUrl("wandelcroft://bookmarks/");
    server_.setRedirect("/away", reserved);
    server_.setPage("/start", "<html><head><title>start</title></head></html>");
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    // Gives the browser a page to stay on, so that the refused redirect can be seen to leave its
    // address unchanged.
    ASSERT_TRUE(openBrowser(client, server_.url("/start")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
    client->browser()->GetMainFrame()->LoadURL(server_.url("/away"));
    // The server redirects to the reserved address, yet the error must name the scheme's own.
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 wandelcroft://bookmarks/ main"); })) << describe(client);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(factory_->seen().empty()) << factory_->seen().front().url;
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/start"));
    closeBrowser(client);
}

// A web page that tries every way at the scheme's page, by the reserved
// address and by the scheme's own: what loads by itself at once, the rest
// when the host moves to the fragment naming it. It reports in its title what
// failed.
std::string attackingPage(const std::string& reserved) {
    // The reserved address ends in "/", so each appended word becomes a path the factory would
    // record. Failures are sorted, giving "fetch image" in either order. The fetch uses no-cors
    // because otherwise missing CORS headers alone could make it fail. The frame reports nothing
    // in the title; only the factory's record covers it.
    return R"(<html><head><title>web</title></head><body>
<a id="link" href=")" + reserved + R"(link">link</a>
<a id="own" href="wandelcroft://bookmarks/own">own</a>
<form method="POST" action=")" + reserved + R"("><input type="hidden" name="bookmark7" value="on"></form>
<iframe src=")" + reserved + R"(frame"></iframe>
<script>
const failed = [];
const fail = (what) => { failed.push(what); failed.sort(); document.title = failed.join(' '); };
const image = new Image();
image.onerror = () => fail('image');
image.src = ')" + reserved + R"(image.png';
fetch(')" + reserved + R"(fetch', {method: 'POST', mode: 'no-cors', body: 'bookmark9=on'}).catch(() => fail('fetch'));
addEventListener('hashchange', () => {
  if (location.hash === '#form') document.forms[0].requestSubmit();
  else document.getElementById(location.hash.slice(1)).click();
});
</script></body></html>)";
}

TEST_F(EngineOwnScheme, WebPagesCannotReachTheScheme) {
    const std::string reserved = engine::BrowserEngine::current()->schemes().engineUrl("wandelcroft://bookmarks/");
    server_.setPage("/attack", attackingPage(reserved));
    CefRefPtr<RecordingClient> client = new RecordingClient(400, 300);
    ASSERT_TRUE(openBrowser(client, server_.url("/attack")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "fetch image"; })) << describe(client);
    // Each attempt is refused under a different address, so an earlier log entry cannot satisfy a
    // later wait. The last fragment, "#own", is the one expected in the address at the end.
    const std::pair<const char*, const char*> attempts[] = {
        {"#link", "wandelcroft://bookmarks/link"},
        {"#form", "wandelcroft://bookmarks/"},
        {"#own", "wandelcroft://bookmarks/own"},
    };
    for(const auto& [fragment, refused] : attempts) {
        // A change of fragment alone keeps the document and fires its hashchange listener: "#form"
        // submits the form, and any other fragment clicks the element of that id.
        client->browser()->GetMainFrame()->LoadURL(server_.url("/attack") + fragment);
        ASSERT_TRUE(runUntil([&]() { return client->logged(std::string("OnLoadError -3 ") + refused + " main"); })) << describe(client);
    }
    EXPECT_EQ(client->browser()->GetMainFrame()->GetURL().ToString(), server_.url("/attack#own"));
    // Covers the image, the fetch and the frame as well as the three navigations, since any
    // request that got through would be on record.
    EXPECT_TRUE(factory_->seen().empty()) << factory_->seen().front().url;
    EXPECT_FALSE(client->logged("OnLoadEnd wandelcroft://bookmarks/link 200")) << describe(client);
    closeBrowser(client);
}

}
}
