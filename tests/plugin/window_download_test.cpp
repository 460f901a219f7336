/*
 * Checks how files offered by the host reach the browser and when they are let go. An offer queues
 * an action for the window, an iframe request takes that action and answers with a page naming the
 * file's download index, and a request with that index fetches the content. Each offered file
 * carries a flag set by its release callback, which lets the tests see the effect of closing the
 * window or of the download lifetime running out.
 */
#include "window_test_support.hpp"

#include "download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace ambertallow {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::renderPage;
using test::TestClient;
using test::TestProgramName;
using test::WindowFixture;
using test::WindowFixtureOptions;

// A file offered by the host, with a flag that tells when the plug-in let go of it.
class OfferedFile {
public:
    OfferedFile(const test::TempPathScope& dir, std::string name, const std::string& content)
        : name_(std::move(name)),
          path_(dir.path() / name_),
          released_(std::make_shared<std::atomic<bool>>(false))
    {
        // The temporary stream closes at the end of this statement, so the content is on disk
        // before the file can be offered.
        std::ofstream(path_, std::ios::binary) << content;
    }

    // The download to hand to the window, on the API thread; the test keeps
    // no reference to it.
    std::shared_ptr<FileDownload> make() {
        // The callback holds its own share of the flag instead of pointing to this object. A
        // test's files are destroyed before its fixture, so a release during the fixture's
        // teardown still finds a valid flag.
        std::shared_ptr<std::atomic<bool>> released = released_;
        return std::make_shared<FileDownload>(name_, path_, [released]() { *released = true; });
    }

    bool released() const { return *released_; }

private:
    // Must stay declared before the path, which is built from this member after the constructor's
    // argument has been moved from.
    std::string name_;
    std::filesystem::path path_;
    std::shared_ptr<std::atomic<bool>> released_;
};

class FileDownloadTest : public testing::Test {
protected:
    explicit FileDownloadTest(WindowFixtureOptions options = {}) : fixture(options), client(fixture.open()) {
        client.loadPage();
    }

    void offer(OfferedFile& file) {
        // The download is created inside the call, so it comes into being on the API thread and is
        // handed straight over.
        fixture.call([&]() { fixture.manager->putFileDownload(client.handle(), file.make()); });
    }

    std::string downloadPage(uint64_t index, const std::string& name) {
        return renderPage(writeDownloadHTML, DownloadHTMLArgs{TestProgramName, client.prefix(), index, name});
    }

    // Made first: the fixture's folders go there too, and all goes with it.
    test::TempPathScope dir;
    WindowFixture fixture;
    TestClient client;
};

TEST_F(FileDownloadTest, OfferedFiles_AreNumberedAndServedUnderAnyName) {
    OfferedFile first(dir, "report.pdf", "first file");
    OfferedFile second(dir, "data.csv", "second file");
    offer(first);
    offer(second);
    EXPECT_TRUE(client.imageUntil([](size_t width, size_t) { return width % 2 == 0; }));
    EXPECT_EQ(client.iframe().body, downloadPage(1, "report.pdf"));
    EXPECT_EQ(client.iframe().body, downloadPage(2, "data.csv"));
    // Only the number selects the file: a different name, an empty name and leading zeros (001
    // reads as 1) all lead to the first one.
    for(std::string rest : {"/download/1/report.pdf", "/download/1/other-name", "/download/001/"}) {
        Answer answer = client.get(rest);
        EXPECT_EQ(answer.status, 200) << rest;
        EXPECT_EQ(answer.body, "first file") << rest;
        EXPECT_EQ(answer.header("Content-Type"), "application/download") << rest;
    }
    EXPECT_EQ(client.get("/download/2/x").body, "second file");
    Answer none = client.get("/download/3/x");
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(none.body, "ERROR: Outdated download index");
    // Serving a file, even several times, does not release it.
    EXPECT_FALSE(first.released());
}

TEST_F(FileDownloadTest, CleanedName_IsTheOneInTheURL) {
    OfferedFile file(dir, "my report (final).pdf", "x");
    offer(file);
    std::string cleaned = sanitizeDownloadFileName("my report (final).pdf");
    EXPECT_EQ(client.iframe().body, downloadPage(1, cleaned));
}

TEST_F(FileDownloadTest, ClosingTheWindow_ReleasesWaitingFilesAtOnce) {
    OfferedFile waiting(dir, "a.txt", "a");
    OfferedFile served(dir, "b.txt", "b");
    offer(served);
    ASSERT_EQ(client.iframe().body, downloadPage(1, "b.txt"));
    offer(waiting);
    // An empty call makes one more trip through the API thread, giving work left by the offer its
    // turn before the flags are read.
    fixture.call([]() {});
    EXPECT_FALSE(waiting.released());
    EXPECT_FALSE(served.released());
    fixture.call([&]() { fixture.manager->closeWindow(client.handle()); });
    EXPECT_TRUE(waiting.released());
    EXPECT_TRUE(served.released());
}

TEST_F(FileDownloadTest, WindowClosedBeforeTheOfferIsQueued_ReleasesTheFile) {
    OfferedFile file(dir, "a.txt", "a");
    // Both steps share one call, so nothing else on the API thread can run between the offer and
    // the close.
    fixture.call([&]() {
        fixture.manager->putFileDownload(client.handle(), file.make());
        fixture.manager->closeWindow(client.handle());
    });
    fixture.call([]() {});
    EXPECT_TRUE(file.released());
}

class ShortLivedDownloadTest : public FileDownloadTest {
protected:
    ShortLivedDownloadTest() : FileDownloadTest(options()) {}

    // Static because it runs to supply the base class's argument, before the object's own members
    // exist.
    static WindowFixtureOptions options() {
        WindowFixtureOptions options;
        options.timings.downloadLifetime = 50ms;
        return options;
    }
};

TEST_F(ShortLivedDownloadTest, ExpiredIndex_IsOutdatedAndTheFileReleased) {
    OfferedFile file(dir, "a.txt", "a");
    offer(file);
    ASSERT_EQ(client.iframe().body, downloadPage(1, "a.txt"));
    EXPECT_TRUE(test::eventually([&]() { return file.released(); }));
    Answer answer = client.get("/download/1/a.txt");
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "ERROR: Outdated download index");
}

}
}
