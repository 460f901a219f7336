// Certificate errors (also of a page opened again while one is decided), the
// security status of pages, refused file: navigations,
// request hooks off the UI thread, and pages that must not hang on dialogs or
// authentication.

#include "engine_test_support.hpp"
#include "test_certificate.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "cef_task.hpp"
#include "browsers/certificate_errors.hpp"
#include "browsers/page_security_state.hpp"

namespace enginetest {
namespace {

using engine::Json;

// The title is repeated as the body. Callers append further markup after the closing html tag, and
// the HTML parser moves that into the body, so an image or script added this way still runs as
// part of the page.
std::string titledPage(const std::string& title) {
    return "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>";
}

// How the client answers a certificate error.
enum class Answer { ContinueAtOnce, ContinueLater, Refuse, CancelLater, ReleaseUnanswered };

// Records certificate errors (answering them as told, by host and port) and
// the request hook's calls with the thread they came on.
class SecurityClient : public RecordingClient {
public:
    SecurityClient() : RecordingClient(320, 200) {}

    // The key must have the form "host:port", as hostAndPort() builds it. A second call for the
    // same key replaces the first answer, and a host without an entry is refused.
    void answerFor(const std::string& hostAndPort, Answer answer) { answers_[hostAndPort] = answer; }

    // Returning true takes over the decision, to be given through the callback now or later;
    // returning false refuses at once. The two expectations run on each call, so this client suits
    // servers whose only fault is an unknown issuer, such as a self-signed certificate.
    bool OnCertificateError(CefRefPtr<CefBrowser>, ErrorCode certError, const CefString& requestUrl, CefRefPtr<CefSSLInfo> sslInfo,
                            CefRefPtr<CefCallback> callback) override {
        std::string url = requestUrl.ToString();
        certificateErrors_.push_back(url);
        EXPECT_EQ(certError, ERR_CERT_AUTHORITY_INVALID);
        EXPECT_EQ(sslInfo->GetCertStatus(), CERT_STATUS_AUTHORITY_INVALID);
        auto answer = answers_.find(url.substr(8, url.find('/', 8) - 8));
        switch(answer == answers_.end() ? Answer::Refuse : answer->second) {
        case Answer::ContinueAtOnce:
            callback->Continue();
            return true;
        case Answer::ContinueLater:
            // The task runs after this method has returned, so the load has to wait for its answer
            // meanwhile. The lambda's copy of the callback keeps it alive until then.
            CefPostTask(TID_UI, [callback]() { callback->Continue(); });
            return true;
        case Answer::CancelLater:
            CefPostTask(TID_UI, [callback]() { callback->Cancel(); });
            return true;
        case Answer::ReleaseUnanswered:
            // Claims the decision but keeps no reference to the callback, so it is let go without
            // an answer. The load must then end as if refused.
            return true;
        case Answer::Refuse:
            return false;
        }
        return false;
    }

    // Comes on another thread than the tests read from, hence the lock. Returning null leaves the
    // request to its normal course; this client just takes notes.
    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest> request,
                                                                   bool isNavigation, bool, const CefString&, bool&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        hookedRequests_.push_back(request->GetURL().ToString() + (isNavigation ? " navigation" : ""));
        // Once set, the flag stays set, so a single call on the UI thread among many shows at the
        // end of the test.
        hookedOnUiThread_ = hookedOnUiThread_ || CefCurrentlyOn(TID_UI);
        return nullptr;
    }

    const std::vector<std::string>& certificateErrors() const { return certificateErrors_; }
    // The entry must match in full: the address alone for a sub-resource, the address followed by
    // " navigation" for a navigation.
    bool hooked(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::count(hookedRequests_.begin(), hookedRequests_.end(), entry) != 0;
    }
    bool hookedOnUiThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return hookedOnUiThread_;
    }

private:
    std::map<std::string, Answer> answers_;
    std::vector<std::string> certificateErrors_;
    // Guards the two hook records below, which are written off the UI thread; mutable so that the
    // const readers can lock it too. The certificate records above are outside it, as CEF reports
    // those errors on the UI thread.
    mutable std::mutex mutex_;
    std::vector<std::string> hookedRequests_;
    bool hookedOnUiThread_ = false;
};

// Adds a server with a self-signed certificate to the fixture's plain one. GoogleTest builds a new
// fixture for each test, so pages and request counts do not carry over from one test to the next.
class EngineSecurity : public EngineTest {
protected:
    EngineSecurity() : https_(makeSelfSignedCertificate()) {}

    std::string hostAndPort(const std::string& host) const { return host + ":" + std::to_string(https_.port()); }

    // A new browser showing the plain page "start".
    CefRefPtr<SecurityClient> open() {
        // Having a page shown first gives later refusals something to leave in place. A failure
        // here is reported by the wait for the title, and the client is returned all the same.
        server_.setPage("/start", titledPage("start"));
        CefRefPtr<SecurityClient> client = new SecurityClient();
        openBrowser(client, server_.url("/start"));
        EXPECT_TRUE(runUntil([&]() { return client->title() == "start"; })) << describe(client);
        return client;
    }

    RecordingPageServer https_;
};

// Null has two meanings here: no visible entry, or an entry without a TLS status. A test that
// expects null should first check that there is an entry.
CefRefPtr<CefSSLStatus> sslStatusOf(const CefRefPtr<RecordingClient>& client) {
    CefRefPtr<CefNavigationEntry> entry = client->browser()->GetHost()->GetVisibleNavigationEntry();
    return entry ? entry->GetSSLStatus() : nullptr;
}

TEST_F(EngineSecurity, CertificateErrorContinuedForOneHostAndRefusedForAnother) {
    https_.setPage("/continued", titledPage("continued"));
    https_.setPage("/refused", titledPage("refused"));
    CefRefPtr<SecurityClient> client = open();
    client->answerFor(hostAndPort("127.0.0.1"), Answer::ContinueAtOnce);
    const std::string continued = https_.url("/continued", "127.0.0.1");
    const std::string refused = https_.url("/refused", "localhost");

    client->browser()->GetMainFrame()->LoadURL(continued);
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + continued + " 200") && client->title() == "continued"; }))
        << describe(client);
    client->browser()->GetMainFrame()->LoadURL(refused);
    // -3 is Chromium's ERR_ABORTED: a refused certificate is reported as a cancelled load, not
    // with the certificate's own error code.
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + refused + " main"); })) << describe(client);

    // Chromium raises more than one error for a navigation and for its sub-resources; the handler hears of each address once.
    EXPECT_EQ(std::count(client->certificateErrors().begin(), client->certificateErrors().end(), continued), 1);
    EXPECT_NE(std::find(client->certificateErrors().begin(), client->certificateErrors().end(), refused), client->certificateErrors().end());
    // The refusal has to come before the request is sent, so the server sees nothing of it, no
    // load starts and the page before keeps its title.
    EXPECT_EQ(https_.requestCount("/refused"), 0u);
    EXPECT_FALSE(client->logged("OnLoadStart " + refused)) << describe(client);
    EXPECT_EQ(client->title(), "continued");
    closeBrowser(client);
}

// Accepting cases come before refusing ones, with the same address and a new browser each time. If
// an accepted certificate were remembered beyond its browser, the refusing cases would load the
// page and fail.
TEST_F(EngineSecurity, EveryWayOfAnsweringACertificateErrorEndsTheLoad) {
    const struct {
        Answer answer;
        bool loads;
    } cases[] = {
        {Answer::ContinueAtOnce, true}, {Answer::ContinueLater, true}, {Answer::Refuse, false},
        {Answer::CancelLater, false},   {Answer::ReleaseUnanswered, false},
    };
    https_.setPage("/page", titledPage("secure page"));
    const std::string url = https_.url("/page");
    for(const auto& test : cases) {
        // The trace shows the enumerator's position: "answer 2" is Refuse, "answer 4" is
        // ReleaseUnanswered.
        SCOPED_TRACE("answer " + std::to_string((int)test.answer));
        CefRefPtr<SecurityClient> client = open();
        client->answerFor(hostAndPort("127.0.0.1"), test.answer);
        client->browser()->GetMainFrame()->LoadURL(url);
        if(test.loads) {
            EXPECT_TRUE(runUntil([&]() { return client->title() == "secure page"; })) << describe(client);
        } else {
            EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + url + " main"); })) << describe(client);
        }
        closeBrowser(client);
    }
}

// Goes from a plain page to a TLS page and back to a plain one, so that a status left over from
// the page before would be noticed.
TEST_F(EngineSecurity, SecurityStatusFollowsThePageShown) {
    https_.setPage("/page", titledPage("secure page"));
    server_.setPage("/plain", titledPage("plain"));
    CefRefPtr<SecurityClient> client = open();
    client->answerFor(hostAndPort("127.0.0.1"), Answer::ContinueAtOnce);
    // Makes sure there is an entry, so that the missing status below means a page without TLS and
    // not a missing entry.
    ASSERT_TRUE(client->browser()->GetHost()->GetVisibleNavigationEntry());
    EXPECT_EQ(client->browser()->GetHost()->GetVisibleNavigationEntry()->GetURL().ToString(), server_.url("/start"));
    EXPECT_FALSE(sslStatusOf(client));

    client->browser()->GetMainFrame()->LoadURL(https_.url("/page"));
    // The title and the status may arrive at different moments, so the wait covers both before the
    // status is read.
    ASSERT_TRUE(runUntil([&]() { return client->title() == "secure page" && sslStatusOf(client); })) << describe(client);
    CefRefPtr<CefSSLStatus> status = sslStatusOf(client);
    EXPECT_TRUE(status->IsSecureConnection());
    // A certificate error that was continued does not make the connection insecure; it stays
    // visible as a bit in the certificate status. The mask lets other bits be set beside it.
    EXPECT_EQ(status->GetCertStatus() & CERT_STATUS_AUTHORITY_INVALID, CERT_STATUS_AUTHORITY_INVALID);
    EXPECT_EQ(status->GetContentStatus(), SSL_CONTENT_NORMAL_CONTENT);
    EXPECT_EQ(client->browser()->GetHost()->GetVisibleNavigationEntry()->GetURL().ToString(), https_.url("/page"));

    client->browser()->GetMainFrame()->LoadURL(server_.url("/plain"));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "plain"; })) << describe(client);
    EXPECT_FALSE(sslStatusOf(client));
    closeBrowser(client);
}

// No answer is set for this server, so any question would be refused and the page would not load.
// The empty list of errors then confirms that nothing was asked.
TEST_F(EngineSecurity, ValidCertificateMakesASecurePageWithoutAsking) {
    RecordingPageServer trusted(trustedTestCertificate());
    trusted.setPage("/page", titledPage("trusted page"));
    CefRefPtr<SecurityClient> client = open();
    client->browser()->GetMainFrame()->LoadURL(trusted.url("/page"));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "trusted page" && sslStatusOf(client); })) << describe(client);
    CefRefPtr<CefSSLStatus> status = sslStatusOf(client);
    EXPECT_TRUE(status->IsSecureConnection());
    EXPECT_EQ(status->GetCertStatus(), CERT_STATUS_NONE);
    EXPECT_EQ(status->GetContentStatus(), SSL_CONTENT_NORMAL_CONTENT);
    EXPECT_TRUE(client->certificateErrors().empty());
    closeBrowser(client);
}

TEST_F(EngineSecurity, SubResourcesWithCertificateErrorsAreRefusedAndFramesAsk) {
    RecordingPageServer trusted(trustedTestCertificate());
    const std::string frame = https_.url("/frame");
    // The page itself is valid, while its image and its frame come from the self-signed server.
    // That separates the two kinds of request: the image fails without a question, the frame is a
    // document and is asked about.
    trusted.setPage("/page", titledPage("trusted page") + "<img src='" + https_.url("/image.png") + "'><iframe src='" + frame + "'></iframe>");
    https_.setPage("/frame", titledPage("frame"));
    https_.setPage("/image.png", "");
    CefRefPtr<SecurityClient> client = open();
    const std::string url = trusted.url("/page");
    client->browser()->GetMainFrame()->LoadURL(url);
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + url + " 200"); })) << describe(client);
    // Compares the whole list: the frame is there exactly once and the image not at all. The
    // client refuses the frame by default, so neither request reaches the server.
    EXPECT_EQ(client->certificateErrors(), std::vector<std::string>{frame});
    EXPECT_TRUE(https_.requests().empty());
    closeBrowser(client);
}

TEST_F(EngineSecurity, RequestHookRunsOffTheUiThreadForEveryRequest) {
    server_.setPage("/picture", titledPage("picture") + "<img src='/image.png'>");
    CefRefPtr<SecurityClient> client = open();
    client->browser()->GetMainFrame()->LoadURL(server_.url("/picture"));
    // Waits for the hook and not for an answer to the image. The page must have been requested
    // before its image, so the navigation can be checked without another wait.
    ASSERT_TRUE(runUntil([&]() { return client->hooked(server_.url("/image.png")); })) << describe(client);
    EXPECT_TRUE(client->hooked(server_.url("/picture") + " navigation"));
    EXPECT_FALSE(client->hookedOnUiThread());
    closeBrowser(client);
}

// Holds the first request hook on the IO thread until opened, and records
// the thread the client ended on.
struct HookGate {
    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        // Sets the flag and reads its old value in one step: the first caller finds false and goes
        // on to wait, later ones find true and return at once.
        if(std::exchange(held, true)) {
            return;
        }
        // Waiting releases the mutex, so isHeld() and open() can get in. The condition covers an
        // open() that came first and wake-ups without cause; the 30 seconds keep a failed test
        // from blocking the thread for good.
        wake.wait_for(lock, std::chrono::seconds(30), [this]() { return opened; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        opened = true;
        wake.notify_all();
    }
    bool isHeld() {
        std::lock_guard<std::mutex> lock(mutex);
        return held;
    }

    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    bool opened = false;
    // Atomic because the client's destructor writes them on whichever thread drops the last
    // reference, while the test reads them without the mutex.
    std::atomic<bool> clientGone = false;
    std::atomic<bool> clientGoneOnUiThread = false;
};

class HeldHookClient : public RecordingClient {
public:
    explicit HeldHookClient(std::shared_ptr<HookGate> gate) : RecordingClient(320, 200), gate_(std::move(gate)) {}
    ~HeldHookClient() override {
        // The thread must be stored before clientGone: the test reads it as soon as it sees
        // clientGone set, and in the other order could read the initial false.
        gate_->clientGoneOnUiThread = CefCurrentlyOn(TID_UI);
        gate_->clientGone = true;
    }

    CefRefPtr<CefResourceRequestHandler> GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefRequest>,
                                                                   bool, bool, const CefString&, bool&) override {
        gate_->hold();
        return nullptr;
    }

private:
    // Shared with the test, because the destructor writes to the gate and the test reads it after
    // the client is gone.
    std::shared_ptr<HookGate> gate_;
};

TEST_F(EngineSecurity, RequestHookLetsGoOfBrowserAndClientOnTheUiThread) {
    auto gate = std::make_shared<HookGate>();
    CefRefPtr<HeldHookClient> client = new HeldHookClient(gate);
    server_.setPage("/start", titledPage("start"));
    openBrowser(client, server_.url("/start"));
    // The gate opens further down, so the browser is closed and the test's reference dropped while
    // the hook is still waiting on its own thread.
    ASSERT_TRUE(runUntil([&]() { return gate->isHeld() && client->title() == "start"; })) << describe(client);
    closeBrowser(client);
    // The held hook now has the last references.
    client = nullptr;
    // The hook now returns off the UI thread. Dropping the references right there would end the
    // client on the wrong thread, so they have to be handed to the UI thread first.
    gate->open();
    ASSERT_TRUE(runUntil([&]() { return gate->clientGone.load(); }));
    EXPECT_TRUE(gate->clientGoneOnUiThread);
}

// Files in a folder of their own, removed at the end.
class FileFolder {
public:
    // The random number keeps test runs at the same time from sharing a folder, where one would
    // remove the other's files.
    FileFolder() : path_(std::filesystem::temp_directory_path() / ("engine-security-test-" + std::to_string(std::random_device()()))) {
        std::filesystem::create_directories(path_);
    }
    ~FileFolder() { std::filesystem::remove_all(path_); }

    std::string write(const std::string& name, const std::string& html) const {
        std::ofstream(path_ / name) << html;
        return "file://" + (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

TEST_F(EngineSecurity, FileNavigationsCanBeCancelled) {
    FileFolder folder;
    const std::string blocked = folder.write("blocked.html", titledPage("blocked"));
    // The relative address resolves to the same folder. The timer starts the navigation from a
    // task of its own, after the script has run.
    const std::string opener = folder.write("opener.html", titledPage("opener") + "<script>setTimeout(() => location.href = 'blocked.html', 0)</script>");
    CefRefPtr<SecurityClient> client = open();
    // Matches part of an address, so opener.html in the same folder still loads.
    client->blockAddressesContaining("blocked.html");

    // Started by the host.
    client->browser()->GetMainFrame()->LoadURL(blocked);
    ASSERT_TRUE(runUntil([&]() { return client->logged("OnLoadError -3 " + blocked + " main"); })) << describe(client);
    // Started by a file: page.
    client->browser()->GetMainFrame()->LoadURL(opener);
    // Two, because the host's refused load above left the same entry in the log.
    ASSERT_TRUE(runUntil([&]() { return client->count("OnLoadError -3 " + blocked + " main") == 2; })) << describe(client);
    // Written in capitals by the host: Chromium's canonical address is refused all the same.
    client->browser()->GetMainFrame()->LoadURL("FILE" + blocked.substr(4));
    ASSERT_TRUE(runUntil([&]() { return client->count("OnLoadError -3 " + blocked + " main") == 3; })) << describe(client);

    EXPECT_TRUE(client->logged("OnBeforeBrowse " + blocked + " cancelled"));
    // Cancelled before anything is committed: neither a load start nor an address change may show
    // for the refused file.
    EXPECT_FALSE(client->logged("OnLoadStart " + blocked)) << describe(client);
    EXPECT_FALSE(client->logged("OnAddressChange " + blocked)) << describe(client);
    // The page's title comes through its script's report, which may follow the refusals.
    EXPECT_TRUE(runUntil([&]() { return client->title() == "opener"; })) << describe(client);
    closeBrowser(client);
}

// Nobody answers the dialogs or the request for a password here, so each page must come to its end
// by itself. One browser takes all the cases, which also shows that it still works after each.
TEST_F(EngineSecurity, DialogsAndAuthenticationNeverHangAPage) {
    RecordingPageServer plain;
    TestPage unauthorized;
    unauthorized.status = 401;
    unauthorized.headers = {{"WWW-Authenticate", "Basic realm=\"test\""}};
    unauthorized.body = titledPage("unauthorized");
    plain.setPage("/protected", unauthorized);
    // A copy that keeps the 401 and its challenge, so the password is asked for by a sub-resource;
    // the page around it must still finish with 200.
    TestPage image = unauthorized;
    image.contentType = "image/png";
    plain.setPage("/protected.png", image);
    // The title reports what the script got: false from confirm and null from prompt are the
    // results of dismissed dialogs. Had the prompt been accepted, its default "x" would appear
    // instead.
    plain.setPage("/dialogs", "<script>alert('a'); const c = confirm('c'); const p = prompt('p', 'x');"
                                "document.title = 'answered ' + c + ' ' + p;</script>");
    plain.setPage("/picture", titledPage("picture") + "<img src='/protected.png'>");
    const struct {
        std::string path;
        std::string title;
        int status;
    } cases[] = {
        {"/dialogs", "answered false null", 200},
        {"/protected", "unauthorized", 401},
        {"/picture", "picture", 200},
    };
    CefRefPtr<SecurityClient> client = open();
    for(const auto& test : cases) {
        SCOPED_TRACE(test.path);
        const std::string url = plain.url(test.path);
        client->browser()->GetMainFrame()->LoadURL(url);
        EXPECT_TRUE(runUntil([&]() { return client->logged("OnLoadEnd " + url + " " + std::to_string(test.status)); })) << describe(client);
        EXPECT_TRUE(runUntil([&]() { return client->title() == test.title; })) << describe(client);
    }
    closeBrowser(client);
}

// The "net::" prefix is optional. A certificate error without a bit of its own falls back to the
// general invalid bit, while an error that has nothing to do with certificates gives no bits.
TEST(EnginePageSecurityState, CertificateErrorsMapToCefBits) {
    const struct {
        std::string error;
        int bits;
    } cases[] = {
        {"", CERT_STATUS_NONE},
        {"net::ERR_CERT_AUTHORITY_INVALID", CERT_STATUS_AUTHORITY_INVALID},
        {"net::ERR_CERT_COMMON_NAME_INVALID", CERT_STATUS_COMMON_NAME_INVALID},
        {"ERR_CERT_DATE_INVALID", CERT_STATUS_DATE_INVALID},
        {"net::ERR_CERT_REVOKED", CERT_STATUS_REVOKED},
        {"net::ERR_CERT_SOMETHING_NEW", CERT_STATUS_INVALID},
        {"net::ERR_CONNECTION_RESET", CERT_STATUS_NONE},
    };
    for(const auto& test : cases) {
        EXPECT_EQ(engine::certStatusOfError(test.error), test.bits) << test.error;
    }
}

// An empty type counts like "none". Content that was merely displayed and content that could run
// in the page get separate bits, so that both can be set for one page.
TEST(EnginePageSecurityState, MixedContentTypesMapToContentStatus) {
    const struct {
        std::string type;
        int status;
    } cases[] = {
        {"", SSL_CONTENT_NORMAL_CONTENT},
        {"none", SSL_CONTENT_NORMAL_CONTENT},
        {"optionally-blockable", SSL_CONTENT_DISPLAYED_INSECURE_CONTENT},
        {"blockable", SSL_CONTENT_RAN_INSECURE_CONTENT},
    };
    for(const auto& test : cases) {
        EXPECT_EQ(engine::contentStatusOfMixedContent(test.type), test.status) << test.type;
    }
}

// Mixed content cannot be made on loopback (Chromium trusts it): the page's
// requests are fed to the status as Chromium reports them.
TEST(EnginePageSecurityState, ContentStatusCollectsThePagesMixedRequestsOnly) {
    // The securityDetails mark a response as TLS; without them a page has no status at all, as the
    // plain answer in the next test shows.
    const Json tls = {{"url", "https://example.test/"}, {"securityDetails", {{"protocol", "TLS 1.3"}}}};
    auto request = [](const std::string& loaderId, const std::string& type, const std::string& mixed) {
        return Json{{"loaderId", loaderId}, {"type", type}, {"request", {{"url", "http://example.test/x"}, {"mixedContentType", mixed}}}};
    };
    engine::PageSecurityState status;
    status.onDocumentResponse({{"loaderId", "page"}, {"response", tls}}, "");
    status.onNavigated("page");
    status.onRequest(request("page", "Image", "optionally-blockable"));
    status.onRequest(request("older page", "Script", "blockable"));
    // Not counted although the loader matches: a request of type Document is not content of the
    // page, so the bit for content that ran stays clear in the check below.
    status.onRequest(request("page", "Document", "blockable"));
    CefRefPtr<CefSSLStatus> ssl = status.visibleEntry("https://example.test/")->GetSSLStatus();
    ASSERT_TRUE(ssl);
    EXPECT_EQ(ssl->GetContentStatus(), SSL_CONTENT_DISPLAYED_INSECURE_CONTENT);
    // The same request as the one ignored above, now with the page's own loader. Its bit is added
    // to the one already set and does not replace it.
    status.onRequest(request("page", "Script", "blockable"));
    EXPECT_EQ(status.visibleEntry("https://example.test/")->GetSSLStatus()->GetContentStatus(),
              SSL_CONTENT_DISPLAYED_INSECURE_CONTENT | SSL_CONTENT_RAN_INSECURE_CONTENT);
}

// The state belongs to the page committed with the response, whichever of the two Chromium reports first.
TEST(EnginePageSecurityState, StatusIsThatOfTheCommittedDocumentsResponse) {
    const Json tls = {{"url", "https://example.test/"}, {"securityDetails", {{"protocol", "TLS 1.3"}}}};
    const Json plain = {{"url", "http://example.test/"}};
    const struct {
        const char* name;
        Json response;
        std::string responseLoader;
        std::string committedLoader;
        bool responseFirst;
        bool secure;
    } cases[] = {
        {"TLS answer, then its commit", tls, "a", "a", true, true},
        {"commit, then its TLS answer", tls, "a", "a", false, true},
        {"plain answer", plain, "a", "a", true, false},
        {"another loader's TLS answer", tls, "a", "b", true, false},
    };
    // Each case passes the same certificate error and asks for the same https address, the plain
    // one included. Whether there is a status therefore depends on the response and its loader,
    // not on the error or the address asked for.
    for(const auto& test : cases) {
        engine::PageSecurityState status;
        Json response = {{"loaderId", test.responseLoader}, {"response", test.response}};
        if(test.responseFirst) {
            status.onDocumentResponse(response, "net::ERR_CERT_DATE_INVALID");
            status.onNavigated(test.committedLoader);
        } else {
            status.onNavigated(test.committedLoader);
            status.onDocumentResponse(response, "net::ERR_CERT_DATE_INVALID");
        }
        CefRefPtr<CefSSLStatus> ssl = status.visibleEntry("https://example.test/")->GetSSLStatus();
        EXPECT_EQ((bool)ssl, test.secure) << test.name;
        if(ssl) {
            EXPECT_EQ(ssl->GetCertStatus(), CERT_STATUS_DATE_INVALID) << test.name;
        }
    }
}

// A request handler that keeps the callbacks of the certificate errors it is asked about.
class HeldCertificateDecisions : public CefRequestHandler {
public:
    bool OnCertificateError(CefRefPtr<CefBrowser>, ErrorCode, const CefString&, CefRefPtr<CefSSLInfo>, CefRefPtr<CefCallback> callback) override {
        callbacks.push_back(callback);
        return true;
    }

    // Holding the references keeps the decisions open: a callback released without an answer ends
    // its load as a refusal does.
    std::vector<CefRefPtr<CefCallback>> callbacks;

    IMPLEMENT_REFCOUNTING(HeldCertificateDecisions);
};

// A page's channel that records the certificate errors answered through it ("7 continue").
struct AnsweringPage {
    AnsweringPage() {
        // The lambda holds its own share of the list, which is destroyed before the channel as the
        // later member. Member initialisers run before this body, so the list already exists when
        // it is captured.
        channel.open([answers = answers](const std::string&, Json params, engine::DevToolsClient::Reply, size_t) {
            answers->push_back(std::to_string(params.value("eventId", 0)) + " " + params.value("action", ""));
        });
    }

    engine::PageChannel channel;
    std::shared_ptr<std::vector<std::string>> answers = std::make_shared<std::vector<std::string>>();
};

// The page is opened again while the handler decides on its document's
// certificate error: the new page's error for that address waits for the
// same decision, which answers it on the new page's channel.
TEST(EngineCertificateErrors, TheNextPagesErrorForAnAddressBeingDecidedIsAnsweredOnThatPage) {
    const std::string url = "https://127.0.0.1:8443/page";
    auto document = [&](const std::string& requestId) {
        return Json{{"requestId", requestId}, {"type", "Document"}, {"request", {{"url", url}}}};
    };
    // The error carries an address but no resource type or request id. The type is known from the
    // request, which is why each error below is preceded by its Document request.
    auto error = [&](int eventId) {
        return Json{{"eventId", eventId}, {"requestURL", url}, {"errorType", "net::ERR_CERT_AUTHORITY_INVALID"}};
    };
    engine::CertificateErrors errors;
    CefRefPtr<HeldCertificateDecisions> handler = new HeldCertificateDecisions();
    AnsweringPage before;
    AnsweringPage after;
    errors.onRequestWillBeSent(document("1"));
    errors.onCertificateError(error(1), nullptr, handler, before.channel);
    ASSERT_EQ(handler->callbacks.size(), 1u);

    // Closed with its error still undecided, as when a page goes away; the decision itself stays
    // with the handler.
    before.channel.close();
    errors.onRequestWillBeSent(document("2"));
    errors.onCertificateError(error(2), nullptr, handler, after.channel);
    EXPECT_EQ(handler->callbacks.size(), 1u) << "asked again while it decides";
    // The callback was made for event 1 of the closed page, yet the single answer must reach event
    // 2 on the new page's channel, and the old channel must get none.
    handler->callbacks.front()->Continue();
    EXPECT_TRUE(runUntil([&]() { return !after.answers->empty(); })) << "the new page's request stays paused";
    EXPECT_EQ(*after.answers, std::vector<std::string>{"2 continue"});
    EXPECT_TRUE(before.answers->empty());
}

}
}
