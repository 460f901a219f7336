/*
 * Tests how a download is named, sent and released. File names go through a table of inputs and
 * cleaned results. File bodies are served by a real HTTP server, one per case, and both the
 * response and the log are compared. The last test follows the shared ownership of a download up
 * to its cleanup callback.
 */
#include "download.hpp"
#include "test_support.hpp"
#include "upload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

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

// Only the last dot can start an extension, and one such as "backup" or "b!" is replaced by
// ".bin". The stem is cut to 32 characters before underscores are trimmed: 31 y's and "_tail"
// become 31 y's and "_", then 31 y's. The "file_" prefix for a leading digit comes after trimming,
// as "_9lives" shows.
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

// A file's bytes with no repeating block.
std::string pattern(size_t size) {
    std::string content(size, '\0');
    for(size_t i = 0; i < size; ++i) {
        // The shift adds 1 every 1024 bytes, so the 64 KiB blocks start with 0, 64, 128 and 192
        // and a swapped or repeated block shows. The sequence starts over at 256 KiB, above the
        // largest size used here.
        content[i] = (char)(i * 7 + (i >> 10));
    }
    return content;
}

TEST(FileBody, AnswersTheAnnouncedBytesOrIsCutShortAfterAnError) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        uint64_t announced;
        size_t expectedBytes;
        const char* expectedLog;
    };
    // The headers announce the full length even when the file falls short. With 70536 of 131072
    // bytes present, the first block of 65536 arrives and the partial second one does not.
    const Case cases[] = {
        {"several blocks", pattern(3 * 65536 + 123), 3 * 65536 + 123, 3 * 65536 + 123, nullptr},
        {"empty file", std::string(), 0, 0, nullptr},
        {"shorter than announced", pattern(65536 + 5000), 2 * 65536, 65536, "Reading answer file "},
        {"missing file", std::nullopt, 10, 0, "Opening answer file "},
    };
    TempDir dir;
    for(const Case& c : cases) {
        fs::path path = dir.path() / "body.bin";
        if(c.content) {
            std::ofstream(path, std::ios::binary) << *c.content;
        }
        test::ServerFixture server([&](std::shared_ptr<HTTPRequest> request) {
            request->sendFileResponse(200, "application/download", HTTPFileBody{path, c.announced, nullptr}, false, {});
        });
        test::LogCapture log;
        std::string response = test::httpGet(server.port(), "/");
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << c.name;
        EXPECT_NE(response.find("Content-Length: " + std::to_string(c.announced) + "\r\n"), std::string::npos) << c.name;
        std::string expected = c.content ? c.content->substr(0, c.expectedBytes) : "";
        EXPECT_EQ(test::responseBody(response), expected) << c.name;
        std::vector<std::string> expectedLog;
        if(c.expectedLog != nullptr) {
            expectedLog.push_back(c.expectedLog + path.string() + " failed");
        }
        EXPECT_EQ(log.messages(), expectedLog) << c.name;
        // The missing file case writes nothing, so it relies on the previous case's file being
        // gone.
        fs::remove(path);
    }
}

TEST(FileDownload, OffersTheCleanedNameAndCleansUpOnceWhenReleased) {
    int cleanups = 0;
    {
        // Declared first and so destroyed last: the final reference is released, and the cleanup
        // runs, while the API scope is still open.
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
