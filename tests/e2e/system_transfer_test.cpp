// Files between the web and the user: a site's download accepted in the
// control bar reaches the user's browser under a clean name, and a file the
// user posts to the plug-in's upload page reaches the site's form.

#include "system_fixture.hpp"
#include "test_certificate.hpp"

#include <Poco/JSON/Array.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace e2e {
namespace {

const Colour SiteGreen = {0, 200, 0};
const Colour LinkBlue = {0, 0, 230};

// The download button at the right end of the control bar of an 800 pixel wide window.
const int DownloadButtonX = 755;
const int DownloadButtonY = 10;

const char* const DownloadedText = "the site's report\n";
const char* const UploadedText = "the user's notes\n";

// A link or a file field over the top left corner of a green page.
std::string sitePage(const std::string& block) {
    return "<!DOCTYPE html><html><head><title>Transfer site</title><style>"
           "body { margin: 0; background: #00c800; }"
           "a, input { position: absolute; left: 0; top: 0; width: 200px; height: 100px; background: #0000e6; }"
           "</style></head><body>" + block + "</body></html>";
}

// The part of the control bar's row where the download button appears once a download is offered.
std::vector<uint8_t> downloadButtonRow(const ambertallow::test::RGBImage& shot) {
    auto start = shot.pixels.begin() + (long)(3 * ((size_t)DownloadButtonY * shot.width + DownloadButtonX - 40));
    return std::vector<uint8_t>(start, start + 3 * 80);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class FileTransfer : public SystemTest {
protected:
    FileTransfer() : folder_(std::filesystem::temp_directory_path() / ("wandelcroft-transfer-" + std::to_string(port_))) {
        std::filesystem::create_directories(folder_);
    }
    ~FileTransfer() override { std::filesystem::remove_all(folder_); }

    void openSite(BrowserPage& page) {
        ASSERT_NO_FATAL_FAILURE(startHost());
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

    std::vector<uint8_t> withoutButton = downloadButtonRow(page.screenshot());
    page.click(100, barHeight_ + 50);
    ASSERT_TRUE(waitFor([&]() { return fileSite_.requestCount("/report") > 0; })) << host_->output();
    // Until the offer reaches the control bar, the bookmarks button is there.
    ASSERT_TRUE(waitFor([&]() { return downloadButtonRow(page.screenshot()) != withoutButton; })) << host_->output();
    page.click(DownloadButtonX, DownloadButtonY);
    EXPECT_TRUE(waitFor([&]() { return !finishedFiles().empty(); })) << host_->output();
    EXPECT_EQ(finishedFiles(), std::vector<std::string>{"quarterly_report_final.txt"});
    EXPECT_EQ(readFile(folder_ / "quarterly_report_final.txt"), DownloadedText);
}

TEST_F(FileTransfer, AFilePostedByTheUserCompletesThePagesFileField) {
    site_.setPage("/", sitePage("<form method=\"POST\" enctype=\"multipart/form-data\" action=\"" + fileSite_.url("/posted") +
                                "\"><input type=\"file\" name=\"notes\" onchange=\"this.form.submit()\"></form>"));
    fileSite_.setPage("/posted", sitePage(""));
    std::ofstream(folder_ / "notes.txt") << UploadedText;

    Chromium chromium({"--disable-popup-blocking"});
    BrowserPage page(chromium);
    ASSERT_NO_FATAL_FAILURE(openSite(page));
    std::vector<std::string> before = hostPageTargets(chromium);

    // The field's click opens the plug-in's upload page in a window of its own.
    page.click(100, barHeight_ + 50);
    std::string uploadTarget;
    ASSERT_TRUE(waitFor([&]() {
        for(const auto& [target, url] : chromium.pages()) {
            if(url.ends_with("/upload/") && std::find(before.begin(), before.end(), target) == before.end()) {
                uploadTarget = target;
            }
        }
        return !uploadTarget.empty();
    })) << host_->output();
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
    std::string body = fileSite_.requests().back().body;
    EXPECT_NE(body.find("name=\"notes\"; filename=\"notes.txt\""), std::string::npos) << body;
    EXPECT_NE(body.find(UploadedText), std::string::npos) << body;
}

}
}
