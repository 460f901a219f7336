// A download that waits for its user to accept it leaves its page alone,
// however long the user takes with the host's default hung time; accepted,
// it reaches the user.

#include "late_server.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"
#include "system_typing.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;
using Clock = std::chrono::steady_clock;

// How long the user leaves the download waiting.
constexpr int UnacceptedSeconds = 90;

const Colour Green = {0, 200, 0};

// The download button at the right end of the control bar of an 800 pixel wide window.
const int DownloadButtonX = 755;
const int DownloadButtonY = 10;

const char* const IdlePage = "<!DOCTYPE html><html><head><title>Idle</title></head><body style=\"margin: 0; background: #00c800\"></body></html>";
const char* const DownloadedText = "the site's report\n";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class WaitingDownload : public SystemTest {
protected:
    WaitingDownload() : folder_(std::filesystem::temp_directory_path() / ("wandelcroft-waiting-download-" + std::to_string(port_))) {
        std::filesystem::create_directories(folder_);
        site_.setPage("/", IdlePage);
    }
    ~WaitingDownload() override { std::filesystem::remove_all(folder_); }

    // The user's files: downloads arrive here.
    std::filesystem::path folder_;
};

TEST_F(WaitingDownload, LeavesItsIdlePageAloneWhileTheUserWaitsAndThenReachesTheUser) {
    LateServer files(std::chrono::seconds(0), DownloadedText, "application/octet-stream",
                     {{"Content-Disposition", "attachment; filename=\"report.txt\""}});
    ASSERT_NO_FATAL_FAILURE(startHost());
    Chromium chromium;
    chromium.call("Browser.setDownloadBehavior", jsonObject({{"behavior", "allow"}, {"downloadPath", folder_.string()}}));
    BrowserPage page(chromium);
    page.call("Page.navigate", jsonObject({{"url", hostUrl("/")}}));
    int barHeight = waitForPageColour(page, ProbeX, ProbeY, Green, Green);
    ASSERT_GT(barHeight, 0);

    RGBImage withoutDownload = page.screenshot();
    enterAddress(page, files.url("/report"));
    ASSERT_TRUE(waitFor([&]() { return files.answered() > 0; }, 60)) << "the file was never asked for; the host said:\n" << host_->output();
    // The button is there once the host has heard of the download.
    ASSERT_TRUE(waitFor([&]() { return !sameArea(page.screenshot(), withoutDownload, DownloadButtonX, DownloadButtonY); }))
        << "no download offered; the host said:\n" << host_->output();

    const Clock::time_point offered = Clock::now();
    bool ended = waitFor([&]() {
        return host_->output().find(EndingAPage) != std::string::npos || showsTheError(page.screenshot(), barHeight);
    }, UnacceptedSeconds);
    ASSERT_FALSE(ended) << "the page was ended " << std::chrono::duration<double>(Clock::now() - offered).count()
                        << " s after the download was offered; the host said:\n" << host_->output();
    EXPECT_TRUE(shows(page.screenshot(), ProbeX, barHeight + ProbeY, Green)) << "the page no longer shows; the host said:\n" << host_->output();

    page.click(DownloadButtonX, DownloadButtonY);
    EXPECT_TRUE(waitFor([&]() { return readFile(folder_ / "report.txt") == DownloadedText; }))
        << "the accepted download never reached the user; the host said:\n" << host_->output();
}

}
}
