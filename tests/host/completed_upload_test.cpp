/*
 * Checks how files change hands between the host and a plugin. An upload is copied from the
 * plugin's file into a numbered folder under a cleaned name, and the plugin's cleanup runs when
 * the CompletedUpload is released or could not be made. A download stays on disk until the plugin
 * calls the cleanup it was given. The first tests use CompletedUpload directly, the later ones go
 * through the context with two plugin functions replaced.
 */
#include "completed_upload.hpp"

#include <csignal>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download_manager.hpp"
#include "ovra_context_test_support.hpp"
#include "temp_dir.hpp"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
}

// A source file of the plugin's, removed with the test.
class SourceFile {
public:
    explicit SourceFile(const std::string& content)
        : dir_(std::make_shared<TempDir>()), path_(dir_->path() / "stored") {
        writeFile(path_, content);
    }
    ~SourceFile() {
        // Runs before the members are destroyed, so the file is gone by the time dir_ lets go of
        // its folder.
        std::filesystem::remove(path_);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    // Must stay ahead of path_, whose initialiser uses dir_: members are initialised in order of
    // declaration.
    std::shared_ptr<TempDir> dir_;
    std::filesystem::path path_;
};

}

struct UploadNameCase {
    std::string name;
    std::string expected;
};

void PrintTo(const UploadNameCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.name);
}

class SanitizeUploadFileName : public testing::TestWithParam<UploadNameCase> {};

TEST_P(SanitizeUploadFileName, GivesAUsableName) {
    EXPECT_EQ(sanitizeUploadFileName(GetParam().name), GetParam().expected);
}

// Slashes, backslashes and NULs are dropped first, so /.. becomes .. and is then extended, while
// ... is kept as an ordinary name. An empty result becomes file.bin. The limit is 200 bytes and
// does not split a character: 198 letters plus the three-byte euro sign make 201, so the sign goes
// and 198 remain, whereas 197 plus 3 fits. Each byte that is not valid UTF-8 turns into one
// underscore.
INSTANTIATE_TEST_SUITE_P(Cases, SanitizeUploadFileName, testing::Values(
    UploadNameCase{"a/b\\c", "abc"},
    UploadNameCase{"C:\\Users\\me\\notes.txt", "C:Usersmenotes.txt"},
    UploadNameCase{"", "file.bin"},
    UploadNameCase{std::string("/\\\0/", 4), "file.bin"},
    UploadNameCase{".", "._file.bin"},
    UploadNameCase{"..", ".._file.bin"},
    UploadNameCase{"/..", ".._file.bin"},
    UploadNameCase{"...", "..."},
    UploadNameCase{std::string(300, 'a'), std::string(200, 'a')},
    UploadNameCase{std::string(200, 'a') + "/", std::string(200, 'a')},
    UploadNameCase{std::string(199, 'a') + "\xc3\xa4", std::string(199, 'a')},
    UploadNameCase{std::string(198, 'a') + "\xe2\x82\xac", std::string(198, 'a')},
    UploadNameCase{std::string(197, 'a') + "\xe2\x82\xac", std::string(197, 'a') + "\xe2\x82\xac"},
    UploadNameCase{"caf\xe9.txt", "caf_.txt"},
    UploadNameCase{"\xe2\x82x", "__x"},
    UploadNameCase{"\xed\xa0\x80", "___"},
    UploadNameCase{"\xff\xfe", "__"},
    UploadNameCase{"r\xc3\xa9sum\xc3\xa9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"}
));

TEST(CompletedUpload, CopiesUnderTheCleanedNameIntoItsNumberedFolder) {
    auto tempDir = std::make_shared<TempDir>();
    SourceFile source("content");
    std::shared_ptr<CompletedUpload> first = CompletedUpload::create(tempDir, 1, "x/y.txt", source.path(), []() {});
    // Both uploads have the same name, so only the number in the path keeps the second from
    // overwriting the first.
    std::shared_ptr<CompletedUpload> second = CompletedUpload::create(tempDir, 2, "x/y.txt", source.path(), []() {});
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->path(), tempDir->path() / "1" / "xy.txt");
    EXPECT_EQ(second->path(), tempDir->path() / "2" / "xy.txt");
    EXPECT_EQ(readFile(first->path()), "content");
    EXPECT_EQ(readFile(source.path()), "content");
}

TEST(CompletedUpload, CopiesEveryByteWhateverTheSize) {
    auto tempDir = std::make_shared<TempDir>();
    uint64_t index = 1;
    // 8191 to 8193 lie around a power of two, where a copy made in blocks could lose or repeat
    // bytes.
    for(size_t size : {0, 1, 8191, 8192, 8193, 100000}) {
        std::string content;
        for(size_t i = 0; i < size; ++i) {
            // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so byte 256 is 1
            // where byte 0 is 0, and a misplaced block shows up.
            content.push_back((char)(i * 7 + i / 251));
        }
        SourceFile source(content);
        std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, index++, "f", source.path(), []() {});
        ASSERT_TRUE(upload);
        EXPECT_EQ(readFile(upload->path()), content) << size;
    }
}

TEST(CompletedUpload, Release_DeletesCopyThenFolderThenCallsTheCleanupOnce) {
    auto tempDir = std::make_shared<TempDir>();
    SourceFile source("data");
    std::filesystem::path copy = tempDir->path() / "1" / "a.txt";
    std::vector<std::string> seen;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "a.txt", source.path(), [&]() {
        // Records what is still on disk at the moment of the call: "gone" means that the copy's
        // folder was deleted before the cleanup ran, and a single entry means that it ran once.
        seen.push_back(std::string(std::filesystem::exists(copy) ? "copy " : "") + (std::filesystem::exists(copy.parent_path()) ? "folder" : "gone"));
    });
    ASSERT_TRUE(upload);
    upload.reset();
    EXPECT_THAT(seen, ElementsAre("gone"));
    EXPECT_TRUE(std::filesystem::exists(source.path()));
}

TEST(CompletedUpload, CopyThatCannotBeDeleted_BothWarningsAndStillTheCleanup) {
    auto tempDir = std::make_shared<TempDir>();
    SourceFile source("data");
    int cleanups = 0;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "a.txt", source.path(), [&]() { ++cleanups; });
    ASSERT_TRUE(upload);
    // A folder with something in it takes the copy's place, so deleting the copy fails, and its
    // parent then cannot be deleted either because it is not empty.
    std::filesystem::remove(upload->path());
    std::filesystem::create_directory(upload->path());
    writeFile(upload->path() / "blocker", "x");
    std::filesystem::path copy = upload->path();
    CaptureStderr();
    upload.reset();
    std::string log = GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("-- Deleting temporary file " + copy.string() + " failed\n"));
    EXPECT_THAT(log, HasSubstr("-- Deleting temporary directory " + copy.parent_path().string() + " failed\n"));
    EXPECT_EQ(cleanups, 1);
    std::filesystem::remove_all(copy.parent_path());
}

TEST(CompletedUpload, UploadFolder_OutlivesItsOtherOwnersUntilTheLastUploadGoes) {
    auto tempDir = std::make_shared<TempDir>();
    std::filesystem::path folder = tempDir->path();
    SourceFile source("data");
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "a", source.path(), []() {});
    // The upload shares ownership of the folder, so dropping the test's own pointer must not
    // delete it.
    tempDir.reset();
    EXPECT_TRUE(std::filesystem::exists(folder));
    upload.reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(CompletedUpload, MissingSource_FailedUploadThatReleasesThePluginsFile) {
    auto tempDir = std::make_shared<TempDir>();
    int cleanups = 0;
    CaptureStderr();
    // No object comes back whose release could run the cleanup, so create has to run it before
    // returning null, and it must not leave the numbered folder behind.
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "a", tempDir->path() / "missing", [&]() { ++cleanups; });
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(upload);
    EXPECT_EQ(cleanups, 1);
    EXPECT_THAT(log, HasSubstr("-- Copying uploaded file "));
    EXPECT_FALSE(std::filesystem::exists(tempDir->path() / "1"));
}

namespace {

// The file size limit makes writes fail as a full disk would.
void uploadOntoAFullDisk(const std::shared_ptr<TempDir>& tempDir, const std::filesystem::path& source) {
    // Past the limit the kernel sends SIGXFSZ, which would kill the process; with the signal
    // ignored, the write fails with an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = {50000, 50000};
    // The limit holds for the rest of the process, so this function belongs in a death test's
    // child.
    setrlimit(RLIMIT_FSIZE, &limit);
    int cleanups = 0;
    std::shared_ptr<CompletedUpload> upload = CompletedUpload::create(tempDir, 1, "big.bin", source, [&]() { ++cleanups; });
    bool removed = !std::filesystem::exists(tempDir->path() / "1");
    // The exit code carries all three checks to the parent: no upload, one cleanup, no folder.
    std::exit(!upload && cleanups == 1 && removed ? 0 : 1);
}

}

TEST(CompletedUploadDeathTest, FullDisk_FailedUploadWithThePartialCopyRemoved) {
    auto tempDir = std::make_shared<TempDir>();
    // The 200000 bytes exceed the child's limit of 50000, so the copy breaks off partway.
    SourceFile source(std::string(200000, 'z'));
    EXPECT_EXIT(uploadOntoAFullDisk(tempDir, source.path()), testing::ExitedWithCode(0), "-- Copying uploaded file .* failed");
}

TEST(CompletedUploadDeathTest, PathConversions_RefuseTextThatIsNotUTF8) {
    EXPECT_EQ(utf8ToPath("r\xc3\xa9sum\xc3\xa9"), std::filesystem::path(u8"r\u00e9sum\u00e9"));
    EXPECT_EQ(pathToUTF8(std::filesystem::path(u8"r\u00e9sum\u00e9")), "r\xc3\xa9sum\xc3\xa9");
    EXPECT_DEATH(utf8ToPath("a\xff"), "Could not convert UTF-8 to path");
    EXPECT_DEATH(pathToUTF8(std::filesystem::path("a\xff")), "Could not convert path to UTF-8");
}

// Hand-over through the context.

namespace {

// The replaced plugin functions are plain function pointers and cannot capture, so they leave what
// they receive here for the tests.
OvraPluginAPI_CleanupCallback pluginSideCleanup;
void* pluginSideCleanupData;
std::string pluginSideName;
std::string pluginSidePath;

void keepDownload(OvraPluginAPI_Context*, uint64_t, const char* name, const char* path, OvraPluginAPI_CleanupCallback cleanup, void* cleanupData) {
    pluginSideName = name;
    pluginSidePath = path;
    pluginSideCleanup = cleanup;
    pluginSideCleanupData = cleanupData;
}

int32_t acceptUpload(OvraPluginAPI_Context*, uint64_t) {
    return 1;
}

void countCleanup(void* data) {
    ++*static_cast<int*>(data);
}

}

class FileHandOverTest : public OvraContextTest {
protected:
    void SetUp() override {
        startContext();
        openWindow(7);
        // Drops whatever was recorded during setup, so that a test can name its complete event
        // list.
        handler_->events.clear();
        plugin_->apiFuncs_->putFileDownload = keepDownload;
        plugin_->apiFuncs_->startFileUpload = acceptUpload;
    }
};

TEST_F(FileHandOverTest, Download_FileStaysUntilThePluginsCleanupOnItsThread) {
    auto dir = std::make_shared<TempDir>();
    // The paths are taken before dir moves into the download, which leaves the test with no claim
    // of its own on the folder.
    std::filesystem::path dirPath = dir->path();
    std::filesystem::path filePath = dirPath / "file_1.bin";
    writeFile(filePath, "downloaded bytes");
    auto download = std::make_shared<CompletedDownload>(std::move(dir), filePath, "report.pdf");
    context_->putFileDownload(7, download);
    // From here on only the hand-over keeps the file alive, until the cleanup is called with its
    // data.
    download.reset();
    EXPECT_EQ(pluginSideName, "report.pdf");
    EXPECT_EQ(pluginSidePath, filePath.string());
    EXPECT_TRUE(std::filesystem::exists(filePath));
    // The cleanup is called on a thread other than the one that handed the file over; join makes
    // sure it has finished before the checks.
    std::thread pluginThread([]() { pluginSideCleanup(pluginSideCleanupData); });
    pluginThread.join();
    EXPECT_FALSE(std::filesystem::exists(filePath));
    EXPECT_FALSE(std::filesystem::exists(dirPath));
}

TEST_F(FileHandOverTest, Upload_CopiedUnderCleanedNameAndReleasedAfterTheCopy) {
    SourceFile source("uploaded bytes");
    int cleanups = 0;
    ASSERT_TRUE(context_->startFileUpload(7));
    {
        SimulatedPump pump(context_.get());
        OvraContext::uploadFileCallback(context_.get(), 7, "../dir/caf\xe9.txt", source.path().c_str(), countCleanup, &cleanups);
    }
    EXPECT_THAT(handler_->events, ElementsAre("uploadFile 7"));
    ASSERT_TRUE(handler_->upload);
    std::filesystem::path copy = handler_->upload->path();
    // Both slashes are dropped and the lone byte E9 becomes an underscore.
    EXPECT_EQ(copy.filename(), "..dircaf_.txt");
    EXPECT_EQ(copy.parent_path().filename(), "1");
    EXPECT_EQ(readFile(copy), "uploaded bytes");
    // The plugin has to keep its file as long as the upload lives; the cleanup comes only with the
    // release below.
    EXPECT_EQ(cleanups, 0);
    handler_->upload.reset();
    EXPECT_FALSE(std::filesystem::exists(copy.parent_path()));
    EXPECT_EQ(cleanups, 1);
}

TEST_F(FileHandOverTest, UploadThatCannotBeCopied_CancelsTheDialogAndKeepsTheHostRunning) {
    int cleanups = 0;
    ASSERT_TRUE(context_->startFileUpload(7));
    CaptureStderr();
    {
        SimulatedPump pump(context_.get());
        OvraContext::uploadFileCallback(context_.get(), 7, "a.txt", "/nonexistent/stored", countCleanup, &cleanups);
    }
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("-- Copying uploaded file /nonexistent/stored to "));
    EXPECT_THAT(handler_->events, ElementsAre("cancelFileUpload 7"));
    EXPECT_FALSE(handler_->upload);
    EXPECT_EQ(cleanups, 1);
    // The failure must also have ended upload mode, because a second start while the window is
    // still in it is fatal.
    EXPECT_TRUE(context_->startFileUpload(7));
}

class FileHandOverDeathTest : public FileHandOverTest {
protected:
    void SetUp() override {
        // In this style the child starts the test binary afresh instead of carrying on from a bare
        // fork, which matters when other threads may be running.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        FileHandOverTest::SetUp();
    }
};

TEST_F(FileHandOverDeathTest, BrokenHandOvers_AreFatal) {
    EXPECT_DEATH(OvraContext::downloadCleanupCallback(nullptr), "Requirement 'cleanupData != nullptr' failed");
    ASSERT_TRUE(context_->startFileUpload(7));
    // The start above put window 7 into upload mode. Each death happens in a child process, so the
    // parent's context carries on to the next check.
    EXPECT_DEATH(context_->startFileUpload(7), "Requirement '!uploadModeWindows_.count\\(window\\)' failed");
    plugin_->apiFuncs_->closeWindow = [](OvraPluginAPI_Context*, uint64_t) {};
    context_->closeWindow(7);
    // The upload arrives after its window was closed, and the window check has to fail before the
    // null cleanup data is used.
    EXPECT_DEATH({
        SimulatedPump pump(context_.get());
        OvraContext::uploadFileCallback(context_.get(), 7, "a", "/tmp/a", countCleanup, nullptr);
    }, "Requirement 'self->openWindows_.count\\(window\\)' failed");
}
