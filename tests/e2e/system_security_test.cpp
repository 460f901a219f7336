// What the user sees of a page's security and of pages that cannot be shown:
// the control bar's security icon, certificates refused or excepted, refused
// connections, blocked local files and the browser's blocked internal pages;
// what a website can make the host hold (a large error page, a long title or
// history); and the password that guards the plug-in's pages.

#include "long_text_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"
#include "test_certificate.hpp"

#include <Poco/Net/HTTPBasicCredentials.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdlib>
#include <limits>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;

const Colour SiteGreen = {0, 200, 0};
const Colour SecureBlue = {0, 0, 230};

std::string colouredPage(const std::string& title, const std::string& colour) {
    return "<!DOCTYPE html><html><head><title>" + title + "</title></head><body style=\"margin: 0; background: " + colour +
           "\"></body></html>";
}

// The part of the window's image that shows the control bar's security icon.
RGBImage securityIconArea(const RGBImage& shot) {
    const int left = 56;
    const int top = 3;
    const int size = 20;
    RGBImage area{(size_t)size, (size_t)size, {}};
    for(int y = top; y < top + size; ++y) {
        const uint8_t* row = &shot.pixels[3 * ((size_t)y * shot.width + left)];
        area.pixels.insert(area.pixels.end(), row, row + 3 * size);
    }
    return area;
}

// The host's error page: a white browser area with the message in dark red
// along its top.
bool showsErrorPage(const RGBImage& shot, int barHeight) {
    if(!shows(shot, 400, barHeight + 300, {255, 255, 255})) {
        return false;
    }
    for(size_t y = (size_t)barHeight; y < (size_t)barHeight + 20 && y < shot.height; ++y) {
        for(size_t x = 0; x < shot.width; ++x) {
            const uint8_t* pixel = &shot.pixels[3 * (y * shot.width + x)];
            if(pixel[0] > pixel[1] + 40 && std::abs(pixel[1] - pixel[2]) < 24) {
                return true;
            }
        }
    }
    return false;
}

[[nodiscard]] bool waitForErrorPage(BrowserPage& page, int barHeight) {
    return waitFor([&]() { return showsErrorPage(page.screenshot(), barHeight); });
}

class PageSecurity : public SystemTest {
protected:
    PageSecurity() : httpsSite_(enginetest::makeSelfSignedCertificate()) {
        site_.setPage("/", colouredPage("Plain site", "#00c800"));
        httpsSite_.setPage("/", colouredPage("Secure site", "#0000e6"));
    }

    enginetest::RecordingPageServer httpsSite_;
};

TEST_F(PageSecurity, AnExceptedCertificateShowsItsPageAsNotSecureAndARefusedOneTheErrorPage) {
    std::string excepted = "127.0.0.1:" + std::to_string(httpsSite_.port());
    ASSERT_NO_FATAL_FAILURE(startHost({"--certificate-check-exceptions=" + excepted}));
    enginetest::RecordingPageServer refusedSite(enginetest::makeSelfSignedCertificate());
    refusedSite.setPage("/", colouredPage("Refused site", "#0000e6"));

    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, 100, 50, SiteGreen, SiteGreen);
    RGBImage httpIcon = securityIconArea(page.screenshot());

    enterAddress(page, httpsSite_.url("/"));
    waitForPageColour(page, 100, 50, SecureBlue, SecureBlue);
    // A certificate that is only excepted does not make the page secure.
    EXPECT_EQ(securityIconArea(page.screenshot()).pixels, httpIcon.pixels);

    std::string refusedHost = "127.0.0.1:" + std::to_string(refusedSite.port());
    enterAddress(page, "https://user:secret@" + refusedHost + "/");
    EXPECT_TRUE(waitForErrorPage(page, barHeight)) << host_->output();
    EXPECT_EQ(refusedSite.requestCount("/"), 0u);
    std::string output = host_->output();
    EXPECT_NE(output.find("Invalid certificate for domain '" + refusedHost + "'"), std::string::npos) << output;
    EXPECT_EQ(output.find("secret"), std::string::npos) << output;
}

class PagesThatCannotBeShown : public SystemTest {
protected:
    PagesThatCannotBeShown() { site_.setPage("/", colouredPage("Plain site", "#00c800")); }

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(startHost());
        page_.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
        barHeight_ = waitForPageColour(page_, 100, 50, SiteGreen, SiteGreen);
    }

    Chromium chromium_;
    BrowserPage page_{chromium_};
    int barHeight_ = 0;
};

// The first request line that a connection to the socket brings, or "".
std::string firstRequestLine(Poco::Net::ServerSocket& socket) {
    if(!socket.poll(Poco::Timespan(120, 0), Poco::Net::Socket::SELECT_READ)) {
        return "";
    }
    Poco::Net::StreamSocket connection = socket.acceptConnection();
    connection.setReceiveTimeout(Poco::Timespan(60, 0));
    std::string received;
    char buffer[1024];
    while(received.find("\r\n") == std::string::npos) {
        int count = connection.receiveBytes(buffer, sizeof(buffer));
        if(count <= 0) {
            break;
        }
        received.append(buffer, (size_t)count);
    }
    return received.substr(0, received.find("\r\n"));
}

TEST_F(PagesThatCannotBeShown, ARefusedConnectionShowsTheErrorPageAndKeepsTheAddress) {
    int closedPort = freeLoopbackPort();
    enterAddress(page_, "http://127.0.0.1:" + std::to_string(closedPort) + "/wanted?x=1");
    ASSERT_TRUE(waitForErrorPage(page_, barHeight_)) << host_->output();

    // Entering the address field again asks for the failed address.
    Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", (Poco::UInt16)closedPort));
    pressWithControl(page_, 'l');
    pressEnter(page_);
    EXPECT_EQ(firstRequestLine(socket), "GET /wanted?x=1 HTTP/1.1") << host_->output();
}

TEST_F(PagesThatCannotBeShown, ALocalFileIsBlockedByDefault) {
    std::filesystem::path file = host_->tempDir().parent_path() / "local.html";
    std::ofstream(file) << colouredPage("Local file", "#0000e6");

    enterAddress(page_, "file://" + file.string());
    EXPECT_TRUE(waitForErrorPage(page_, barHeight_)) << host_->output();
}

TEST_F(PagesThatCannotBeShown, ABrowserInternalPageIsBlockedTypedOrOpenedByAddressWithALogLine) {
    enterAddress(page_, "chrome://version");
    EXPECT_TRUE(waitForErrorPage(page_, barHeight_)) << host_->output();
    EXPECT_NE(host_->output().find("Blocked navigation to the browser's internal page 'chrome://version'"), std::string::npos)
        << host_->output();

    // A new window at the address: the refusal, then the new window's error page.
    page_.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/chrome://net-export/")}}));
    ASSERT_TRUE(waitFor([&]() {
        return host_->output().find("Blocked navigation to the browser's internal page 'chrome://net-export/'") != std::string::npos;
    })) << host_->output();
    EXPECT_TRUE(waitForErrorPage(page_, barHeight_)) << host_->output();
}

struct FrameSource {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
};

// The default headless shell with frames pulled, and Chromium with its screencast.
const FrameSource FrameSources[] = {
    {"HeadlessShell", {}},
    {"ChromiumScreencast", {{"WANDELCROFT_CHROMIUM", "/usr/lib/chromium/chromium"}, {"WANDELCROFT_CHROMIUM_PROCESSES", "1"}}},
};

void PrintTo(const FrameSource& source, std::ostream* out) {
    *out << source.name;
}

std::string readProcessFile(pid_t pid, const std::string& name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process's peak resident memory (VmHWM) in MiB.
double peakResidentMiB(pid_t pid) {
    std::string status = readProcessFile(pid, "status");
    size_t field = status.find("VmHWM:");
    return field == std::string::npos ? 0 : std::atof(status.c_str() + field + 6) / 1024;
}

class ErrorStatusPages : public SystemTest, public testing::WithParamInterface<FrameSource> {
protected:
    ErrorStatusPages() { site_.setPage("/", colouredPage("Plain site", "#00c800")); }
};

TEST_P(ErrorStatusPages, AnErrorStatusWithoutABodyShowsTheErrorPageAndOneWithABodyItsPage) {
    // Unknown paths answer 404 without a body.
    enginetest::RecordingPageServer errorSite;
    enginetest::TestPage gone;
    gone.status = 404;
    gone.body = colouredPage("Gone", "#0000e6");
    errorSite.setPage("/gone", gone);
    ASSERT_NO_FATAL_FAILURE(startHost({}, GetParam().environment));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, 100, 50, SiteGreen, SiteGreen);

    enterAddress(page, errorSite.url("/missing"));
    EXPECT_TRUE(waitForErrorPage(page, barHeight)) << host_->output();
    // In a new window: the error page may still commit in the first one,
    // which would put its address back into the field while it is typed.
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + errorSite.url("/gone"))}}));
    waitForPageColour(page, 100, 50, SecureBlue, SecureBlue);
}

// A website's page stays in Chromium, whatever its size: the host reads only
// whether an error page's body is empty.
TEST_P(ErrorStatusPages, ALargeErrorPageStaysOutOfTheHost) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the host built with AddressSanitizer keeps freed memory in quarantine; this measures the real allocator";
#endif
    const size_t commentBytes = 128 << 20;
    enginetest::RecordingPageServer errorSite;
    enginetest::TestPage large;
    large.status = 404;
    large.body = colouredPage("Large", "#0000e6") + "<!--" + std::string(commentBytes, 'x') + "-->";
    errorSite.setPage("/large", large);
    ASSERT_NO_FATAL_FAILURE(startHost({}, GetParam().environment));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + errorSite.url("/large"))}}));
    waitForPageColour(page, 100, 50, SecureBlue, SecureBlue);
    EXPECT_LT(peakResidentMiB(host_->pid()), double(commentBytes >> 20)) << "MiB at the host's peak";
}

// A page's title and history reach the host bounded, whatever their length.
using PageTexts = SystemTest;

// A page's title is cut to a few KiB before it leaves Chromium.
TEST_F(PageTexts, ALongTitleStaysOutOfTheHost) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the host built with AddressSanitizer keeps freed memory in quarantine; this measures the real allocator";
#endif
    site_.setPage("/", colouredPage("Plain site", "#00c800"));
    site_.setPage("/long-title", longTitlePage(64));
    ASSERT_NO_FATAL_FAILURE(startHost());
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + site_.url("/long-title"))}}));
    waitForPageColour(page, 100, 50, SecureBlue, SecureBlue);
    // Before, each title crossed the pipe whole: 793 to 812 MiB.
    EXPECT_LT(peakResidentMiB(host_->pid()), 150.0) << "MiB at the host's peak";
}

// The history's answer names every entry's address: its long strings are
// dropped as they are read. Chromium takes one to two seconds for each push
// of such an address (traced: 49 pushes in 100 s under load), answering
// nothing meanwhile, so the page gets five minutes, and Chromium as long
// before it counts as unresponsive.
TEST_F(PageTexts, ALongHistoryStaysOutOfTheHost) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the host built with AddressSanitizer keeps freed memory in quarantine; this measures the real allocator";
#endif
    site_.setPage("/", colouredPage("Plain site", "#00c800"));
    site_.setPage("/long-history", LongHistoryPage);
    ASSERT_NO_FATAL_FAILURE(startHost({}, {{"WANDELCROFT_CHROMIUM_HUNG_SECONDS", "300"}}));
    Chromium chromium;
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/goto/" + site_.url("/long-history"))}}));
    waitForPageColour(page, 100, 50, SecureBlue, SecureBlue, 300);
    // Before, the answer of 100 MB was held whole while it was read: 175 to 304 MiB.
    EXPECT_LT(peakResidentMiB(host_->pid()), 100.0) << "MiB at the host's peak";
}

INSTANTIATE_TEST_SUITE_P(PagesThatCannotBeShown, ErrorStatusPages, testing::ValuesIn(FrameSources),
                         [](const testing::TestParamInfo<FrameSource>& info) { return std::string(info.param.name); });

using PasswordFromTheEnvironment = SystemTest;

// The status of a GET of the plug-in's start page, with these credentials
// when they are given.
int startPageStatus(int port, const std::string& credentials) {
    Poco::Net::HTTPClientSession session("127.0.0.1", (Poco::UInt16)port);
    session.setTimeout(Poco::Timespan(120, 0));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/", Poco::Net::HTTPMessage::HTTP_1_1);
    if(!credentials.empty()) {
        size_t colon = credentials.find(':');
        Poco::Net::HTTPBasicCredentials(credentials.substr(0, colon), credentials.substr(colon + 1)).authenticate(request);
    }
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response).ignore(std::numeric_limits<std::streamsize>::max());
    return response.getStatus();
}

TEST_F(PasswordFromTheEnvironment, GuardsThePagesAndIsLeftInNoProcessEnvironmentNorInTheLog) {
    const std::string password = "pw-from-env-" + std::to_string(port_);
    const std::string credentials = "user:" + password;
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-http-auth=env"}, {{"HTTP_AUTH_CREDENTIALS", credentials}}));

    EXPECT_EQ(startPageStatus(port_, ""), 401);
    EXPECT_EQ(startPageStatus(port_, "user:wrong"), 401);
    EXPECT_NE(startPageStatus(port_, credentials), 401);

    std::vector<pid_t> processes = host_->processesInTempDir();
    processes.push_back(host_->pid());
    for(pid_t pid : processes) {
        std::string environment = readProcessFile(pid, "environ");
        EXPECT_EQ(environment.find(password), std::string::npos) << "process " << pid << ": " << readProcessFile(pid, "cmdline");
    }
    EXPECT_EQ(host_->output().find(password), std::string::npos) << host_->output();
    EXPECT_TRUE(host_->running());
}

}
}
