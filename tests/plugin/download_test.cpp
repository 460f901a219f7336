#include "download.hpp"
#include "test_support.hpp"
#include "upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ambertallow {
namespace {

namespace fs = std::filesystem;

struct SanitizeCase {
    std::string name;
    std::string cleaned;
};

class SanitizeDownloadFileNameTest : public testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeDownloadFileNameTest, GivesASafeName) {
    EXPECT_EQ(sanitizeDownloadFileName(GetParam().name), GetParam().cleaned);
}

INSTANTIATE_TEST_SUITE_P(Table, SanitizeDownloadFileNameTest, testing::Values(
    SanitizeCase{"report 2021.PDF", "report_2021.PDF"},
    SanitizeCase{"2021.tar.gz", "file_2021_tar.gz"},
    SanitizeCase{".bashrc", "bashrc.bin"},
    SanitizeCase{"a.b!", "a_b.bin"},
    SanitizeCase{"name.", "name.bin"},
    SanitizeCase{"", "file.bin"},
    SanitizeCase{"\xc3\xa4\xc3\xb6\xe2\x82\xac", "file.bin"},
    SanitizeCase{"\xc3\xbc" "ber.txt", "ber.txt"},
    SanitizeCase{std::string(40, 'x'), std::string(32, 'x') + ".bin"},
    SanitizeCase{std::string(31, 'y') + " tail.jpeg", std::string(31, 'y') + ".jpeg"},
    SanitizeCase{"archive.backup", "archive_backup.bin"},
    SanitizeCase{"__init__.py", "init.py"},
    SanitizeCase{"a\"b\\c.txt", "a_b_c.txt"},
    SanitizeCase{"_9lives", "file_9lives.bin"}
), test::CaseIndexName());

class DownloadBodyTest : public testing::Test {
protected:
    ~DownloadBodyTest() override {
        for(const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
            fs::remove(entry.path());
        }
    }

    fs::path writeFile(const std::string& name, const std::string& content) {
        fs::path path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    static std::string pattern(size_t size) {
        std::string content(size, '\0');
        for(size_t i = 0; i < size; ++i) {
            content[i] = (char)(i * 7 + (i >> 10));
        }
        return content;
    }

    test::LogCapture log;
    TempDir dir;
};

TEST_F(DownloadBodyTest, WritesTheAnnouncedBytesOfAFileOfSeveralBlocks) {
    std::string content = pattern(3 * 65536 + 123);
    fs::path path = writeFile("whole.bin", content);
    std::ostringstream out;
    writeFileBody(path, content.size(), out);
    EXPECT_EQ(out.str(), content);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(DownloadBodyTest, EmptyFileGivesEmptyBody) {
    fs::path path = writeFile("empty.bin", "");
    std::ostringstream out;
    writeFileBody(path, 0, out);
    EXPECT_EQ(out.str(), "");
}

TEST_F(DownloadBodyTest, FileShorterThanAnnouncedThrowsAfterAnError) {
    std::string content = pattern(65536 + 5000);
    fs::path path = writeFile("short.bin", content);
    std::ostringstream out;
    EXPECT_THROW(writeFileBody(path, 2 * 65536, out), std::runtime_error);
    EXPECT_EQ(out.str(), content.substr(0, 65536));
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Reading downloaded file " + path.string() + " failed"});
}

TEST_F(DownloadBodyTest, MissingFileThrowsAfterAnError) {
    fs::path path = dir.path() / "gone.bin";
    std::ostringstream out;
    EXPECT_THROW(writeFileBody(path, 10, out), std::runtime_error);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Opening downloaded file " + path.string() + " failed"});
}

TEST_F(DownloadBodyTest, FailingOutputStopsQuietly) {
    fs::path path = writeFile("big.bin", pattern(4 * 65536));
    std::ostream out(nullptr);
    EXPECT_THROW(writeFileBody(path, 4 * 65536, out), std::runtime_error);
    EXPECT_TRUE(log.messages().empty());
}

TEST(FileDownload, OffersTheCleanedNameAndCleansUpOnceWhenReleased) {
    int cleanups = 0;
    {
        APIThreadScope apiThread;
        std::shared_ptr<FileDownload> download = std::make_shared<FileDownload>(
            "my report.final.PDF", "/nonexistent/file", [&cleanups]() { ++cleanups; });
        EXPECT_EQ(download->name(), "my_report_final.PDF");
        std::shared_ptr<FileDownload> holder = download;
        download.reset();
        EXPECT_EQ(cleanups, 0);
    }
    EXPECT_EQ(cleanups, 1);
}

}
}
