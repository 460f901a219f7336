/*
 * Tests the plugin end to end: a TestHost plays the program behind the C interface while a
 * TestClient or a raw socket plays the browser. Requests go in over HTTP and come out as callbacks
 * that the host records as text lines; in the other direction, API calls made on the host's UI
 * thread show up in images, iframes and pages. Callbacks can arrive after the answer to a request,
 * so tests wait for an event or poll before they look at the result. Later parts cover
 * authentication, refused uploads, the clipboard, shutdown and calls that must end the process.
 */
#include "test_host.hpp"

#include "image_test_support.hpp"
#include "pages.hpp"
#include "window_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

namespace test_host {
namespace {

using namespace std::chrono_literals;
using ambertallow::test::Answer;
using ambertallow::test::TempPathScope;
using ambertallow::test::TestClient;

// The client page comes at once, without the history set-up of navigation forwarding.
const Options NoForwarding = {{"navigation-forwarding", "no"}};

// The recorded callbacks without the image fetches, which come at their own pace.
std::vector<std::string> userEvents(TestHost& host) {
    std::vector<std::string> ret;
    for(const std::string& line : host.events()) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if(line.rfind("fetchWindowImage", 0) != 0) {
            ret.push_back(line);
        }
    }
    return ret;
}

// Takes the credentials already encoded and ends the line itself, as the extra header lines of the
// request helpers require.
std::string withAuth(const std::string& credentialsBase64) {
    return "Authorization: Basic " + credentialsBase64 + "\r\n";
}

// Builds a multipart body by hand. A file is given as field name, file name and content, and an
// entry with fewer parts throws. Names and values go in unescaped, so they must contain neither
// the boundary nor, in a name, a quotation mark. The length is taken from the finished body, which
// has to include the closing boundary.
Answer postForm(
    uint16_t port,
    const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& fields,
    const std::vector<std::vector<std::string>>& files = {},
    const std::string& extraHeaderLines = ""
) {
    const std::string boundary = "----PluginApiBoundary";
    std::string body;
    for(const auto& [name, value] : fields) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    for(const std::vector<std::string>& file : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.at(0) + "\"; filename=\"" + file.at(1)
            + "\"\r\n\r\n" + file.at(2) + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return ambertallow::test::parseAnswer(ambertallow::test::rawExchange(port,
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaderLines
        + "Content-Type: multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " + std::to_string(body.size())
        + "\r\n\r\n" + body));
}

TEST(PluginWindows, NewWindowIsAskedOfTheHostAndRefusalReachesTheClient) {
    TestHost host;
    TestClient client = TestClient::open(host.port());
    EXPECT_EQ(client.handle(), 1u);
    EXPECT_EQ(host.events().at(0), "createWindow 1");

    // A nonempty text makes the host refuse new windows and reaches the client as the reason. The
    // window opened after clearing it gets handle 2, so the refused attempt used up no number.
    host.refuseWindowsWith = "Window limit reached";
    Answer refused = ambertallow::test::parseAnswer(ambertallow::test::httpGet(host.port(), "/"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "ERROR: Could not create window, reason: Window limit reached\n");
    EXPECT_TRUE(Library::logContains("Window creation denied (reason: Window limit reached)"));

    host.refuseWindowsWith.clear();
    TestClient atAddress = TestClient::open(host.port(), "/goto/http://example.test/");
    EXPECT_TRUE(host.waitForEvent("createWindowWithURI 2 http://example.test/"));
}

TEST(PluginWindows, GotoWithoutURINavigationIsRefused) {
    // The second argument leaves URINavigation off. The plugin then refuses by itself, which the
    // empty event list proves: the host was not even asked.
    TestHost host({}, false);
    Answer refused = ambertallow::test::parseAnswer(ambertallow::test::httpGet(host.port(), "/goto/http://example.test/"));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "ERROR: Could not create window, reason: Program has not enabled URINavigation ovra plugin API extension\n");
    EXPECT_TRUE(host.events().empty());
}

TEST(PluginWindows, EveryWindowEventReachesItsCallbackWithItsConversions) {
    TestHost host(NoForwarding);
    TestClient client = TestClient::open(host.port());
    client.loadPage();
    host.clearEvents();
    // Pressing gives a button event and then a move, releasing a move and then the button event.
    // The wheel changes sign and arrives as the second of two distances, so 120 becomes "0 -120".
    // The key 16 arrives as -16, while the character 97 stays positive and one KPR yields both its
    // down and its up event.
    ASSERT_EQ(client.image(
        "MDN_10_20_0/MUP_10_20_0/MWH_5_5_120/MWH_5_5_-120/MDBL_3_4/MOUT_-1_-2/FOUT/KDN_{16}/KUP_{16}/KPR_{97}/",
        1, 640, 480
    ).status, 200);
    std::vector<std::string> expected = {
        "resizeWindow 1 640 480",
        "mouseDown 1 10 20 0", "mouseMove 1 10 20", "mouseUp 1 10 20 0", "mouseMove 1 10 20",
        "mouseWheel 1 5 5 0 -120", "mouseWheel 1 5 5 0 120",
        "mouseDoubleClick 1 3 4 0", "mouseLeave 1 -1 -2", "loseFocus 1",
        "keyDown 1 -16", "keyUp 1 -16", "keyDown 1 97", "keyUp 1 97",
    };
    std::vector<std::string> events = userEvents(host);
    // The resize may come before or after the events of the same request.
    std::vector<std::string> sortedEvents = events, sortedExpected = expected;
    // The sorted lists prove that each event came exactly as often as expected, the resize
    // included. The resize is then taken out of both lists, and what remains has to match in
    // order.
    std::sort(sortedEvents.begin(), sortedEvents.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    EXPECT_EQ(sortedEvents, sortedExpected);
    std::erase(events, "resizeWindow 1 640 480");
    expected.erase(expected.begin());
    EXPECT_EQ(events, expected);

    host.clearEvents();
    client.get("/goto/http://example.test/next");
    EXPECT_TRUE(host.waitForEvent("navigateWindowToURI 1 http://example.test/next"));
}

TEST(PluginWindows, UploadIsHandedOverAndReleasedByTheHostsCleanup) {
    TestHost host(NoForwarding);
    // With this set the host keeps the cleanup function and its data, so the test decides when the
    // uploaded file is released.
    host.keepUploads = true;
    TestClient client = TestClient::open(host.port());
    client.loadPage();
    int started = 0;
    host.onUIThread([&]() { started = host.api().startFileUpload(host.ctx(), client.handle()); });
    EXPECT_EQ(started, 1);

    Answer form = client.get("/upload/");
    std::smatch match;
    // The match points into the body of the form, so the form has to stay alive until the token
    // has been copied out below.
    ASSERT_TRUE(std::regex_search(form.body, match, std::regex("name=\"csrftoken\" value=\"([0-9A-Za-z]{32})\"")));
    postForm(host.port(), client.prefix() + "/upload/", {{"csrftoken", match[1].str()}, {"mode", "upload"}, {"filename", "a.txt"}},
             {{"file", "a.txt", "uploaded bytes"}});
    ASSERT_TRUE(host.waitForEvent("uploadFile 1 a.txt "));
    std::string line;
    for(const std::string& event : host.events()) {
        if(event.rfind("uploadFile", 0) == 0) {
            line = event;
        }
    }
    // The event line ends with the path of the stored file, so cutting off the known beginning
    // leaves the path. The host reads the file there before it releases it.
    std::filesystem::path path = line.substr(std::string("uploadFile 1 a.txt ").size());
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "uploaded bytes");
    ASSERT_EQ(host.keptUploads.size(), 1u);
    // The pair holds the plugin's cleanup function and the argument for it. Calling it removes the
    // file, and the entry is dropped afterwards so that it is not called a second time.
    host.keptUploads[0].first(host.keptUploads[0].second);
    host.keptUploads.clear();
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(PluginWindows, WindowFunctionsActOnTheWindow) {
    TestHost host(NoForwarding);
    TestClient client = TestClient::open(host.port());
    client.loadPage();
    uint64_t window = client.handle();

    // Cursor signals read back from the image height.
    struct CursorCase {
        OvraPluginAPI_MouseCursor cursor;
        size_t heightModulo3;
    };
    for(CursorCase c : {CursorCase{OVRA_PLUGIN_API_MOUSE_CURSOR_HAND, 0}, CursorCase{OVRA_PLUGIN_API_MOUSE_CURSOR_NORMAL, 1},
                        CursorCase{OVRA_PLUGIN_API_MOUSE_CURSOR_TEXT, 2}}) {
        host.onUIThread([&]() { host.api().setWindowCursor(host.ctx(), window, c.cursor); });
        // The cursor is coded in the remainder of the image height by 3. The call itself does not
        // wait for an image, so images are fetched until one carries the new remainder.
        EXPECT_TRUE(client.imageUntil([&](size_t, size_t height) { return height % 3 == c.heightModulo3; })) << c.cursor;
    }

    char* list = nullptr;
    size_t current = 999;
    int shown = 0;
    host.onUIThread([&]() { shown = host.api().windowQualitySelectorQuery(host.ctx(), window, &list, &current); });
    ASSERT_EQ(shown, 1);
    std::string expectedList;
    // The qualities 10 to 100 are 91 entries with the indexes 0 to 90, which puts PNG, the
    // default, at index 91.
    for(int quality = 10; quality <= 100; ++quality) {
        expectedList += std::to_string(quality) + "\n";
    }
    expectedList += "PNG\n";
    EXPECT_EQ(std::string(list), expectedList);
    EXPECT_EQ(current, 91u);
    // The list belongs to the caller once the query has returned it, so each successful query, the
    // repeated ones below included, is paired with one free.
    host.api().free(list);
    // The selector works with indexes, not qualities: 0 is the first entry, quality 10.
    host.onUIThread([&]() { host.api().windowQualityChanged(host.ctx(), window, 0); });
    // The window takes the change in a task of its own.
    EXPECT_TRUE(ambertallow::test::eventually([&]() {
        host.onUIThread([&]() { host.api().windowQualitySelectorQuery(host.ctx(), window, &list, &current); });
        host.api().free(list);
        return current == 0;
    }));

    int clipboardButton = 0;
    host.onUIThread([&]() { clipboardButton = host.api().windowNeedsClipboardButtonQuery(host.ctx(), window); });
    EXPECT_EQ(clipboardButton, 1);

    // A download offered to the window: served under its cleaned name, cleaned up once when it expires.
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("plugin-api-download-" + std::to_string(getpid()));
    std::ofstream(file, std::ios::binary) << "downloaded";
    // The cleanup is passed as a C function pointer, so its lambda cannot capture and needs a
    // static counter. It is set to zero by hand because a static keeps its value when the test is
    // repeated in one process.
    static std::atomic<int> cleanups;
    cleanups = 0;
    host.onUIThread([&]() {
        host.api().putFileDownload(host.ctx(), window, "report 2021.PDF", file.c_str(), [](void*) { ++cleanups; }, nullptr);
    });
    Answer iframe = client.iframe();
    std::smatch match;
    // The iframe carries the link. The space in the name has become an underscore, while the
    // upper-case extension is left as it was.
    ASSERT_TRUE(std::regex_search(iframe.body, match, std::regex("(/download/[0-9]+/report_2021\\.PDF)")));
    Answer download = client.get(match[1].str());
    EXPECT_EQ(download.body, "downloaded");
    // Closing the window ends the offer. The count is read directly after the call, so the cleanup
    // must have run by the time it returns. The cleanup only counts, which is why the test removes
    // the file itself.
    host.onUIThread([&]() { host.api().closeWindow(host.ctx(), window); });
    EXPECT_EQ(cleanups, 1);
    std::filesystem::remove(file);

    // Shutting down first means that no late callback can be missed when the events are read.
    host.shutdown();
    std::vector<std::string> events = userEvents(host);
    EXPECT_EQ(std::count(events.begin(), events.end(), "closeWindow 1"), 0) << "the host closed it itself";
}

// PNG images (the default) through the real library while the host's picture
// changes size and colour: once an image shows the new colour, it has the
// picture's size widened by at most the signals' rows and column, with the
// colour inside and white around it, and nothing of an earlier picture.
TEST(PluginWindows, ImagesFollowThePicturesSizeWithNothingLeftOfTheLastOne) {
    TestHost host(NoForwarding);
    TestClient client = TestClient::open(host.port());
    client.loadPage();
    uint64_t window = client.handle();
    struct Picture {
        size_t width;
        size_t height;
        uint8_t red;
        uint8_t green;
        uint8_t blue;
    };
    // Sizes that shrink a little (the plug-in may keep its memory for them),
    // grow, and shrink again, so that white margins fall where the last
    // picture had colour.
    for(Picture p : {Picture{64, 48, 0x11, 0x22, 0x33}, Picture{63, 47, 0x44, 0x55, 0x66}, Picture{62, 47, 0x77, 0x88, 0x99},
                     Picture{100, 80, 0xAA, 0xBB, 0xCC}, Picture{90, 71, 0xDD, 0xEE, 0x01}, Picture{91, 70, 0x23, 0x45, 0x67}}) {
        SCOPED_TRACE(std::to_string(p.width) + "x" + std::to_string(p.height));
        // Size, colour and notification are changed in one step on the UI thread, so that a fetch
        // there finds either the old picture or the new one, not a mixture. The colour is packed
        // as red, green and blue from the top: 11, 22 and 33 in hex become 0x112233.
        host.onUIThread([&]() {
            host.imageWidth = p.width;
            host.imageHeight = p.height;
            host.imageColor = (uint32_t)p.red << 16 | (uint32_t)p.green << 8 | p.blue;
            host.api().notifyWindowViewChanged(host.ctx(), window);
        });
        ambertallow::test::RGBImage image;
        // An image that still shows the last picture may come first, and an answer of another type
        // than PNG may come in between. The top left pixel decides, as no two neighbouring
        // pictures share a colour.
        ASSERT_TRUE(ambertallow::test::eventually([&]() {
            Answer answer = client.image("", 1, (int)p.width, (int)p.height);
            if(answer.header("Content-Type") != "image/png") {
                return false;
            }
            image = ambertallow::test::decodePNG(std::vector<uint8_t>(answer.body.begin(), answer.body.end()));
            return !image.pixels.empty() && image.pixels[0] == p.red && image.pixels[1] == p.green && image.pixels[2] == p.blue;
        }));
        ASSERT_GE(image.width, p.width);
        ASSERT_GE(image.height, p.height);
        // The width signals by its remainder by 2 and the height by its remainder by 3, so one
        // column and two rows are the most that can be needed. A picture 47 high has remainder 2;
        // to signal remainder 1 it has to grow to 49.
        EXPECT_LE(image.width, p.width + 1);
        EXPECT_LE(image.height, p.height + 2);
        size_t wrongPixels = 0;
        for(size_t y = 0; y < image.height; ++y) {
            for(size_t x = 0; x < image.width; ++x) {
                bool inside = x < p.width && y < p.height;
                const uint8_t* got = &image.pixels[3 * (y * image.width + x)];
                // Rows follow each other without gaps at three bytes a pixel. Outside the picture
                // white is required: after 64x48, a margin in the 64th column of the 63x47 picture
                // falls where the old colour was.
                wrongPixels += inside ? got[0] != p.red || got[1] != p.green || got[2] != p.blue : got[0] != 255 || got[1] != 255 || got[2] != 255;
            }
        }
        EXPECT_EQ(wrongPixels, 0u);
    }
}

TEST(PluginWindows, PopupForAnOpenParentIsAccepted) {
    TestHost host;
    TestClient client = TestClient::open(host.port());
    int accepted = 0;
    char* reason = nullptr;
    // The program picks the handle of a popup itself, here 100. The reason is filled in only for a
    // refusal, so it must still be null after an accepted call.
    host.onUIThread([&]() { accepted = host.api().createPopupWindow(host.ctx(), client.handle(), 100, &reason); });
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(reason, nullptr);
    EXPECT_TRUE(Library::logContains("Creating popup window 100 with parent 1 as requested by the program"));
}

// The status line of the answer to a raw request, for both protocol versions.
std::string statusLineOf(uint16_t port, const std::string& version, const std::string& requestHead, const std::string& body = "") {
    std::string head = requestHead + " " + version + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // Without a body the head names neither type nor length, as for a plain GET.
    if(!body.empty()) {
        head += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    std::string response = ambertallow::test::rawExchange(port, head + "\r\n" + body);
    return response.substr(0, response.find("\r\n"));
}

TEST(PluginErrors, ErrorAnswersCarryTheReasonPhraseOfTheirStatus) {
    TestHost host(NoForwarding);
    TestClient client = TestClient::open(host.port());
    // A second host with its own port is needed because authentication is set for a whole plugin,
    // and the other cases must get past it.
    TestHost guarded(Options{{"http-auth", "user:pass"}});
    struct Case {
        const char* name;
        uint16_t port;
        std::string requestHead;
        std::string body;
        const char* status;
    };
    const Case cases[] = {
        {"clipboard page", host.port(), "GET /clipboard/", "", "200 OK"},
        {"invalid URI", host.port(), "GET /nothing-here", "", "400 Bad Request"},
        {"invalid method", host.port(), "PUT /clipboard/", "", "400 Bad Request"},
        {"invalid window handle", host.port(), "GET /99/" + std::string(32, 'a') + "/", "", "400 Bad Request"},
        {"outdated request", host.port(), "GET " + client.prefix() + "/image/999/1/1/800/600/0/", "", "400 Bad Request"},
        {"wrong path secret", host.port(), "GET /" + std::to_string(client.handle()) + "/" + std::string(32, 'a') + "/", "", "403 Forbidden"},
        {"bad CSRF token", host.port(), "POST /clipboard/", "csrftoken=bad&mode=get", "403 Forbidden"},
        {"no credentials", guarded.port(), "GET /", "", "401 Unauthorized"},
    };
    for(const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        for(const Case& c : cases) {
            EXPECT_EQ(statusLineOf(c.port, version, c.requestHead, c.body), std::string(version) + " " + c.status) << c.name;
        }
    }
    // Comes after the table because from here on the host refuses windows. Opening one is what
    // "GET /" asks for.
    host.refuseWindowsWith = "Window limit reached";
    for(const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        EXPECT_EQ(statusLineOf(host.port(), version, "GET /"), std::string(version) + " 503 Service Unavailable");
    }
}

TEST(PluginAuth, CredentialsAreRequiredOnEveryPath) {
    TestHost host(Options{{"http-auth", "user:pass"}});
    const std::string good = withAuth("dXNlcjpwYXNz");
    struct Case {
        const char* path;
        std::string headers;
        int status;
    };
    // A path that names no valid window still answers 401, so credentials are checked before the
    // path is looked at. Credentials that differ only in the case of a letter are refused, as is
    // another scheme, but the name of the scheme itself may be written in any case.
    const Case cases[] = {
        {"/", "", 401},
        {"/clipboard/", "", 401},
        {"/1/xyz/", "", 401},
        {"/", withAuth("VXNlcjpwYXNz"), 401},
        {"/", "Authorization: Bearer dXNlcjpwYXNz\r\n", 401},
        {"/clipboard/", good, 200},
        {"/clipboard/", "Authorization: BASIC dXNlcjpwYXNz\r\n", 200},
    };
    for(const Case& c : cases) {
        Answer answer = ambertallow::test::parseAnswer(ambertallow::test::httpGet(host.port(), c.path, c.headers));
        EXPECT_EQ(answer.status, c.status) << c.path << " " << c.headers;
        if(c.status == 401) {
            EXPECT_EQ(answer.body, "Unauthorized");
            EXPECT_EQ(answer.header("WWW-Authenticate"), "Basic realm=\"Restricted\", charset=\"UTF-8\"");
        }
    }
    // None of the accepted requests opens a window, so an event here would come from a refused
    // one.
    EXPECT_TRUE(host.events().empty());
}

TEST(PluginAuth, UnauthenticatedUploadLeavesNoFile) {
    // Stands before the host so that the temporary directory is in place when the server starts
    // and is still there until the server has gone.
    TempPathScope tempPath;
    TestHost host(Options{{"http-auth", "user:pass"}});
    // The body holds one megabyte, and the path names no valid window, yet the missing credentials
    // decide the answer.
    Answer answer = postForm(host.port(), "/1/abc/upload/", {{"mode", "upload"}}, {{"file", "big.bin", std::string(1 << 20, 'x')}});
    EXPECT_EQ(answer.status, 401);
    EXPECT_TRUE(tempPath.files().empty());
}

TEST(PluginUploads, BodyForAPathThatTakesNoUploadIsRefusedBeforeItIsRead) {
    TempPathScope tempPath;
    TestHost host;
    // The last path is an upload path with one character too many, which must not be enough to
    // have the body stored.
    for(const char* path : {"/no/such/path", "/", "/clipboard/", "/1/abc/upload/x"}) {
        Answer answer = ambertallow::test::answerToLargeUpload(host.port(), path);
        // The exact status is left open; what counts is that the request is refused and that no
        // file appears.
        EXPECT_TRUE(answer.status == 400 || answer.status == 404 || answer.status == 413) << path << "\n" << answer.head;
    }
    EXPECT_TRUE(tempPath.files().empty());
}

TEST(PluginUploads, UploadForAWindowThatAsksForNoneIsRefusedBeforeItIsStored) {
    TempPathScope tempPath;
    TestHost host(NoForwarding);
    TestClient client = TestClient::open(host.port());
    const std::string otherSecret(32, 'Q');
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // The window is open but has not asked for an upload, so its own path gets the canceled page
    // with status 200. The paths spell out handle 1, which the first window of a host receives.
    const Case cases[] = {
        {"/77/" + otherSecret + "/upload/", 400, "ERROR: Invalid window handle\n"},
        {"/1/" + otherSecret + "/upload/", 403, "ERROR: Invalid CSRF token\n"},
        {client.prefix() + "/upload/", 200,
            ambertallow::renderHTML(ambertallow::writeUploadCanceledHTML, ambertallow::ProgramNameHTMLArgs{"Test Host"})},
    };
    for(const Case& c : cases) {
        Answer answer = ambertallow::test::answerToLargeUpload(host.port(), c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
    EXPECT_TRUE(tempPath.files().empty());

    // Once the window asks for one, the same path takes the upload.
    host.onUIThread([&]() { host.api().startFileUpload(host.ctx(), client.handle()); });
    Answer form = client.get("/upload/");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(form.body, match, std::regex("name=\"csrftoken\" value=\"([0-9A-Za-z]{32})\"")));
    // No filename field is sent at all, so the name comes from the file part.
    Answer upload = postForm(host.port(), client.prefix() + "/upload/", {{"csrftoken", match[1].str()}, {"mode", "upload"}},
                             {{"file", "a.txt", "bytes"}});
    EXPECT_EQ(upload.status, 200);
    EXPECT_TRUE(host.waitForEvent("uploadFile 1 a.txt "));
}

// One keep-alive connection; each answer is read by its Content-Length.
class KeepAliveConnection {
public:
    explicit KeepAliveConnection(uint16_t port) : socket_(Poco::Net::SocketAddress("127.0.0.1", port)) {}

    // Sends one request and reads until the head and as many body bytes as it announces have
    // arrived. The buffer is local, so a second request must not be sent before the first is
    // answered. The answer has to carry a Content-Length header in exactly this spelling; 16 is
    // the length of that name with its colon and space. If the connection ends early, an empty
    // Answer is returned.
    Answer get(const std::string& path, const std::string& extraHeaderLines = "") {
        std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaderLines + "\r\n";
        socket_.sendBytes(request.data(), (int)request.size());
        std::string buffer;
        char chunk[4096];
        while(true) {
            size_t headEnd = buffer.find("\r\n\r\n");
            if(headEnd != std::string::npos) {
                size_t lengthPos = buffer.find("Content-Length: ");
                size_t length = std::stoul(buffer.substr(lengthPos + 16));
                if(buffer.size() >= headEnd + 4 + length) {
                    return ambertallow::test::parseAnswer(buffer.substr(0, headEnd + 4 + length));
                }
            }
            int n = socket_.receiveBytes(chunk, sizeof(chunk));
            if(n <= 0) {
                return Answer{};
            }
            buffer.append(chunk, (size_t)n);
        }
    }

private:
    Poco::Net::StreamSocket socket_;
};

TEST(PluginAuth, DuringShutdownOnlyAuthenticatedRequestsLearnOfIt) {
    TestHost host(Options{{"http-auth", "user:pass"}});
    const std::string good = withAuth("dXNlcjpwYXNz");
    // The server gives open connections a grace period when it shuts down.
    KeepAliveConnection connection(host.port());
    // This request opens the connection for good before the shutdown begins, since the later ones
    // rely on the server still serving it.
    ASSERT_EQ(connection.get("/clipboard/", good).status, 200);
    host.beginShutdown();
    // The pause lets the shutdown get under way, so that the next request is not answered as if
    // nothing had happened.
    std::this_thread::sleep_for(200ms);
    Answer shuttingDown = connection.get("/clipboard/", good);
    EXPECT_EQ(shuttingDown.status, 503);
    EXPECT_EQ(shuttingDown.body, "ERROR: Service is shutting down\n");
    // A refusal ends its connection.
    Answer refused = connection.get("/clipboard/");
    EXPECT_EQ(refused.status, 401);
}

// The token stays valid for several requests, so tests fetch it once and use it in each of their
// posts.
std::string clipboardToken(uint16_t port) {
    Answer page = ambertallow::test::parseAnswer(ambertallow::test::httpGet(port, "/clipboard/"));
    std::smatch match;
    EXPECT_TRUE(std::regex_search(page.body, match, std::regex("name=\"csrftoken\" value=\"([0-9A-Za-z]{32})\"")));
    return match[1].str();
}

// Returns the text still escaped. An escaped text contains no "<", so the pattern can stop at the
// first one. The line break directly after the tag is skipped because HTML does not count it as
// content. A missing text area gives a text of its own, to tell it from an empty one.
std::string textAreaOf(const std::string& page) {
    std::smatch match;
    if(!std::regex_search(page, match, std::regex("<textarea[^>]*>\n?([^<]*)</textarea>"))) {
        return "(no text area)";
    }
    return match[1].str();
}

TEST(PluginClipboard, SetGetTokenAndTimeout) {
    TestHost host;
    uint16_t port = host.port();
    std::string token = clipboardToken(port);
    EXPECT_TRUE(host.events().empty()) << "a GET does not ask the host";

    // C3 before 28 is not valid UTF-8. Here the stray byte is dropped and the bracket kept, and
    // the host receives the same text that the page shows in escaped form.
    Answer set = postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "set"}, {"text", "a<b&c\xC3\x28"}});
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(textAreaOf(set.body), "a&lt;b&amp;c(");
    EXPECT_TRUE(host.waitForEvent("copyToClipboard a<b&c("));

    EXPECT_EQ(postForm(port, "/clipboard/", {{"csrftoken", "wrong"}, {"mode", "get"}}).body, "ERROR: Invalid CSRF token\n");
    EXPECT_EQ(postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "GET"}}).body, "ERROR: Invalid request parameters");
    Answer put = ambertallow::test::parseAnswer(ambertallow::test::rawExchange(port,
        "PUT /clipboard/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"));
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(put.body, "ERROR: Invalid request method");

    // Answered by the host.
    std::future<Answer> waiting = std::async(std::launch::async, [&]() {
        return postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "get"}});
    });
    ASSERT_TRUE(host.waitForEvent("requestClipboardContent"));
    host.onUIThread([&]() { host.api().putClipboardContent(host.ctx(), "from <host>"); });
    EXPECT_EQ(textAreaOf(waiting.get().body), "from &lt;host&gt;");

    // Answered by the timeout.
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    Answer timedOut = postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "get"}});
    EXPECT_EQ(timedOut.status, 200);
    EXPECT_EQ(textAreaOf(timedOut.body), "");
    // Only a lower bound is checked, so a slow machine does not fail the test. An empty answer
    // before 900 ms would mean that the host was not waited for.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);

    // The host declines at once.
    host.clipboardAnswer = 0;
    EXPECT_EQ(textAreaOf(postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "get"}}).body), "");
}

// The text as an HTML 4 browser (IE up to 8, Netscape 4) shows it: the
// entities it knows decoded, any other left as written.
std::string decodeAsHTML4(const std::string& html) {
    // HTML 4 has no &apos;, so it is missing here on purpose: a page that used it would keep it as
    // written, and the comparison with the original text would fail.
    const std::vector<std::pair<std::string, char>> named = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    std::string text;
    std::smatch number;
    size_t i = 0;
    while(i < html.size()) {
        // Every pass compares at the current position and moves on by at least one character, so
        // the loop ends. In "don&#39;t" the first three letters are copied singly, then five
        // characters are skipped for one apostrophe.
        std::string rest = html.substr(i);
        auto known = std::find_if(named.begin(), named.end(), [&](const auto& entity) { return rest.rfind(entity.first, 0) == 0; });
        if(known != named.end()) {
            text.push_back(known->second);
            i += known->first.size();
        } else if(std::regex_search(rest, number, std::regex("^&#([0-9]{1,3});"))) {
            text.push_back((char)std::stoi(number[1].str()));
            i += number.length(0);
        } else {
            text.push_back(html[i++]);
        }
    }
    return text;
}

TEST(PluginClipboard, ApostrophesSurviveTheRoundTripThroughAnOldBrowser) {
    TestHost host;
    uint16_t port = host.port();
    std::string token = clipboardToken(port);
    const std::string text = "don't \"quote\" <b> & 'x'";
    std::future<Answer> got = std::async(std::launch::async, [&]() {
        return postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "get"}});
    });
    ASSERT_TRUE(host.waitForEvent("requestClipboardContent"));
    host.onUIThread([&]() { host.api().putClipboardContent(host.ctx(), text.c_str()); });
    // What the old browser displays is also what it sends back, so the decoded text is posted
    // below and has to reach the host unchanged.
    std::string shown = decodeAsHTML4(textAreaOf(got.get().body));
    EXPECT_EQ(shown, text);

    Answer set = postForm(port, "/clipboard/", {{"csrftoken", token}, {"mode", "set"}, {"text", shown}});
    EXPECT_EQ(set.status, 200);
    ASSERT_TRUE(host.waitForEvent("copyToClipboard "));
    // The wait above accepts any copied text, so the complete line is searched for separately.
    std::vector<std::string> events = host.events();
    EXPECT_NE(std::find(events.begin(), events.end(), "copyToClipboard " + text), events.end());
    EXPECT_EQ(decodeAsHTML4(textAreaOf(set.body)), text);
}

TEST(PluginClipboard, ShutdownAnswersAWaitingRequestAtOnce) {
    TestHost host;
    std::string token = clipboardToken(host.port());
    std::future<Answer> waiting = std::async(std::launch::async, [&]() {
        return postForm(host.port(), "/clipboard/", {{"csrftoken", token}, {"mode", "get"}});
    });
    ASSERT_TRUE(host.waitForEvent("requestClipboardContent"));
    // The request is already pending and the host has supplied nothing, so the shutdown has to
    // release it. The client still gets a complete page, with an empty text.
    host.shutdown();
    Answer answer = waiting.get();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(textAreaOf(answer.body), "");
}

using PluginMisuseDeathTest = testing::Test;

TEST(PluginMisuseDeathTest, BrokenCallRulesAreFatalWithTheirTexts) {
    // GoogleTest runs suites whose names end in DeathTest before the others. The threadsafe style
    // starts the test program anew for each statement instead of only forking, which matters
    // because the hosts have threads of their own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each statement runs in a child process and therefore builds its own library or host. No
    // options may be passed as null arrays with count 0; the fatal call is the one on a context
    // that was not started.
    EXPECT_DEATH({
        Library library;
        OvraPluginAPI_Context* ctx = library.api.initContext(OVRA_PLUGIN_API_VERSION, nullptr, nullptr, 0, "p", nullptr);
        library.api.pumpEvents(ctx);
    }, "Unexpected API call for context that has not been started");
    // With a count of 1 the null array would have to be read, so it is refused.
    EXPECT_DEATH({
        Library library;
        library.api.initContext(OVRA_PLUGIN_API_VERSION, nullptr, nullptr, 1, "p", nullptr);
    }, "Requirement 'optionNames != nullptr' failed");
    // The brackets are escaped because the expected text is a regular expression. The version
    // matches the supported one in its low 32 bits and must be refused all the same.
    EXPECT_DEATH({
        Library library;
        library.api.getOptionDocs(OVRA_PLUGIN_API_VERSION + (1ull << 32), [](void*, const char*, const char*, const char*, const char*) {}, nullptr);
    }, "Requirement 'apiVersion == \\(uint64_t\\)2000000' failed");
    EXPECT_DEATH({
        Library library;
        library.api.closeWindow(nullptr, 1);
    }, "Requirement 'ctx != nullptr' failed");
    // The value 3 is none of the three cursors, and the message names the last one it is compared
    // with.
    EXPECT_DEATH({
        TestHost host;
        TestClient client = TestClient::open(host.port());
        host.onUIThread([&]() { host.api().setWindowCursor(host.ctx(), client.handle(), (OvraPluginAPI_MouseCursor)3); });
    }, "Requirement 'cursor == OVRA_PLUGIN_API_MOUSE_CURSOR_TEXT' failed");
    // Once the selector is switched off by option, a quality change from the host breaks the
    // rules, even with a valid index.
    EXPECT_DEATH({
        TestHost host(Options{{"quality-selector", "no"}});
        TestClient client = TestClient::open(host.port());
        host.onUIThread([&]() { host.api().windowQualityChanged(host.ctx(), client.handle(), 0); });
    }, "Requirement 'allowQualitySelector_' failed");
    EXPECT_DEATH({
        TestHost host;
        host.onUIThread([&]() { host.api().start(host.ctx(), OvraPluginAPI_Callbacks{}, nullptr); });
    }, "Starting a plugin context that is already running");
    // No window 77 was ever opened. The pattern asks only for the name of the window table and
    // leaves the rest of the condition open.
    EXPECT_DEATH({
        TestHost host;
        host.onUIThread([&]() { host.api().closeWindow(host.ctx(), 77); });
    }, "Requirement '.*windows_.*' failed");
}

}
}
