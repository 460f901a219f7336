/*
 * Tests upload storage, its temporary folder and the base-name helper against the real file
 * system. UploadStorageTest gives each test a fresh storage and a log capture; tests feed it
 * strings or special stream buffers, then look at the file names, the folder's entries and the
 * log. Handles are reset by hand in several tests, because a stored file lives as long as some
 * FileUpload refers to it. TempDir and extractFileBaseName are tested on their own at the end.
 */
#include "platform.hpp"
#include "test_support.hpp"
#include "upload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ambertallow {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folderEntries(const fs::path& folder) {
    std::vector<std::string> names;
    for(const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // The directory iterator gives entries in no fixed order, so they are sorted to compare with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
}

// Gives its bytes and then fails with an exception from the buffer.
class FailingStreambuf : public std::streambuf {
public:
    explicit FailingStreambuf(size_t goodBytes) : data_(goodBytes, 'x') {
        // All good bytes are in the get area from the start, so reads succeed until they are used
        // up; the next one calls underflow, which throws.
        setg(data_.data(), data_.data(), data_.data() + data_.size());
    }

protected:
    int_type underflow() override {
        throw std::runtime_error("connection reset");
    }

private:
    std::string data_;
};

// Generates total bytes through a small buffer and records the largest read asked of it.
class GeneratingStreambuf : public std::streambuf {
public:
    explicit GeneratingStreambuf(uint64_t total) : total_(total) {}

    uint64_t produced() const { return produced_; }
    std::streamsize largestRequest() const { return largestRequest_; }

protected:
    std::streamsize xsgetn(char* s, std::streamsize n) override {
        // Notes the size asked for before the base class splits the read into refills of buf_, so
        // the 4096-byte buffer does not limit what is recorded.
        largestRequest_ = std::max(largestRequest_, n);
        return std::streambuf::xsgetn(s, n);
    }

    int_type underflow() override {
        size_t count = (size_t)std::min<uint64_t>(sizeof(buf_), total_ - produced_);
        if(count == 0) {
            return traits_type::eof();
        }
        for(size_t i = 0; i < count; ++i) {
            uint64_t pos = produced_ + i;
            // The product alone repeats every 256 bytes; adding pos >> 16 shifts the pattern by
            // one every 65536 bytes, so blocks are not all alike. Position 1 gives 131, and
            // position 65537 gives 132 in its low byte.
            buf_[i] = (char)(pos * 131 + (pos >> 16));
        }
        produced_ += count;
        setg(buf_, buf_, buf_ + count);
        // to_int_type maps a 0xff byte to 255, where a plain conversion of a signed char could
        // give the value of eof and end the stream early.
        return traits_type::to_int_type(buf_[0]);
    }

private:
    uint64_t total_;
    uint64_t produced_ = 0;
    std::streamsize largestRequest_ = 0;
    char buf_[4096];
};

class UploadStorageTest : public testing::Test {
protected:
    std::shared_ptr<FileUpload> upload(const std::string& name, const std::string& content) {
        std::istringstream in(content);
        return storage->upload(name, in);
    }

    // Declared before storage, so the capture is in place when storage is built and still there
    // when the fixture releases it.
    test::LogCapture log;
    std::shared_ptr<UploadStorage> storage = std::make_shared<UploadStorage>();
};

TEST_F(UploadStorageTest, IdenticalContentSharesOneFileAndKeepsEachName) {
    std::shared_ptr<FileUpload> first = upload("C:\\docs\\first.txt", "same bytes");
    std::shared_ptr<FileUpload> second = upload("second.txt", "same bytes");
    ASSERT_TRUE(first && second);
    fs::path folder = first->path().parent_path();

    EXPECT_EQ(first->path(), second->path());
    EXPECT_EQ(first->path(), folder / "1");
    // The name is kept just as the client gave it, folders included; the file on disk gets a
    // number instead.
    EXPECT_EQ(first->name(), "C:\\docs\\first.txt");
    EXPECT_EQ(second->name(), "second.txt");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"1"});

    // Both handles refer to file 1, so it must survive the first reset and go with the second,
    // while the folder stays for as long as the storage lives.
    first.reset();
    EXPECT_TRUE(fs::exists(folder / "1"));
    EXPECT_EQ(second->name(), "second.txt");
    second.reset();
    EXPECT_TRUE(folderEntries(folder).empty());
}

TEST_F(UploadStorageTest, ZeroByteUploadGivesEmptyNumberedFile) {
    std::shared_ptr<FileUpload> empty = upload("empty.txt", "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->path().filename(), "1");
    EXPECT_EQ(fs::file_size(empty->path()), 0u);

    std::shared_ptr<FileUpload> alsoEmpty = upload("other.txt", "");
    ASSERT_TRUE(alsoEmpty);
    EXPECT_EQ(alsoEmpty->path(), empty->path());
}

TEST_F(UploadStorageTest, NumbersStartAtOneAndSkippedNumbersAreNotReused) {
    std::shared_ptr<FileUpload> a = upload("a", "alpha");
    std::shared_ptr<FileUpload> b = upload("b", "beta");
    // This upload uses up number 3 although it ends up sharing file 1, so the next new content
    // gets 4.
    std::shared_ptr<FileUpload> aAgain = upload("a2", "alpha");
    std::shared_ptr<FileUpload> c = upload("c", "gamma");
    ASSERT_TRUE(a && b && aAgain && c);

    EXPECT_EQ(a->path().filename(), "1");
    EXPECT_EQ(b->path().filename(), "2");
    EXPECT_EQ(aAgain->path().filename(), "1");
    EXPECT_EQ(c->path().filename(), "4");
    EXPECT_EQ(folderEntries(a->path().parent_path()), (std::vector<std::string>{"1", "2", "4"}));

    a.reset();
    aAgain.reset();
    // With both earlier handles gone, the file for "alpha" is gone too. The same content is
    // therefore stored anew under the next number, 5, and not under 1 again.
    std::shared_ptr<FileUpload> aThird = upload("a3", "alpha");
    ASSERT_TRUE(aThird);
    EXPECT_EQ(aThird->path().filename(), "5");
}

struct FailingStreamCase {
    bool exceptionsEnabled;
    std::string warning;
};

class UploadFailingStreamTest
    : public UploadStorageTest,
      public testing::WithParamInterface<FailingStreamCase> {};

TEST_P(UploadFailingStreamTest, FailureMidwayDeletesThePartialFileAndUsesUpItsNumber) {
    // One full block and 1000 bytes more, so the failure comes after data has already been read.
    FailingStreambuf buf(UploadStorage::BufSize + 1000);
    std::istream in(&buf);
    // By default the istream catches the buffer's exception and only sets badbit; with badbit in
    // its exception mask it throws the exception on to the caller. The storage must handle both
    // and return null.
    if(GetParam().exceptionsEnabled) {
        in.exceptions(std::ios::badbit);
    }
    EXPECT_EQ(storage->upload("broken.bin", in), nullptr);

    std::vector<std::string> messages = log.messages();
    // Whole messages are compared, because the first row's warning is the beginning of the
    // second's and a search with contains would accept either.
    EXPECT_NE(std::find(messages.begin(), messages.end(), GetParam().warning), messages.end());

    std::shared_ptr<FileUpload> next = upload("next.bin", "fine");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->path().filename(), "2");
    EXPECT_EQ(folderEntries(next->path().parent_path()), std::vector<std::string>{"2"});
}

INSTANTIATE_TEST_SUITE_P(Table, UploadFailingStreamTest, testing::Values(
    FailingStreamCase{false, "Reading file upload stream failed"},
    FailingStreamCase{true, "Reading file upload stream failed with exception"}
), test::CaseIndexName());

TEST_F(UploadStorageTest, TemporaryFileThatCannotBeOpenedFailsOnlyThatUpload) {
    std::shared_ptr<FileUpload> first = upload("first", "one");
    ASSERT_TRUE(first);
    fs::path folder = first->path().parent_path();
    // A directory sits where the next numbered file would go, so opening fails even for root, whom
    // permission bits would not stop.
    fs::create_directory(folder / "2");

    EXPECT_EQ(upload("second", "two"), nullptr);
    EXPECT_TRUE(log.contains("Opening temporary file " + (folder / "2").string() + " failed"));
    fs::remove(folder / "2");

    std::shared_ptr<FileUpload> third = upload("third", "three");
    ASSERT_TRUE(third);
    // The failed upload used up number 2, so the third gets 3 although the name 2 is free again.
    EXPECT_EQ(third->path().filename(), "3");
}

TEST_F(UploadStorageTest, TemporaryFileOnAFullDiskFailsOnlyThatUpload) {
    if(!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    std::shared_ptr<FileUpload> first = upload("first", "one");
    ASSERT_TRUE(first);
    fs::path folder = first->path().parent_path();
    // /dev/full can be opened, but writes to it fail for lack of space. The link takes the upload
    // past the opening step and makes it fail while writing.
    fs::create_symlink("/dev/full", folder / "2");

    EXPECT_EQ(upload("second", std::string(3 * UploadStorage::BufSize, 'z')), nullptr);
    EXPECT_TRUE(log.contains("Writing temporary file " + (folder / "2").string() + " failed"));
    // The failed upload must remove its own entry, here the link, and leave file 1 alone.
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"1"});
}

TEST_F(UploadStorageTest, HundredMegabyteStreamIsReadInBlocks) {
    const uint64_t size = 100 * 1024 * 1024;
    GeneratingStreambuf buf(size);
    std::istream in(&buf);
    std::shared_ptr<FileUpload> big = storage->upload("big.bin", in);
    ASSERT_TRUE(big);
    EXPECT_EQ(buf.produced(), size);
    // Equality shows that the storage asks for full blocks and never for more than one at a time,
    // however long the stream is.
    EXPECT_EQ(buf.largestRequest(), (std::streamsize)UploadStorage::BufSize);
    EXPECT_EQ(fs::file_size(big->path()), size);
}

TEST_F(UploadStorageTest, ConcurrentIdenticalUploadsShareOneFile) {
    const int threadCount = 16;
    std::vector<std::shared_ptr<FileUpload>> uploads(threadCount);
    std::vector<std::thread> threads;
    for(int i = 0; i < threadCount; ++i) {
        threads.emplace_back([&, i]() {
            // Each thread writes only its own element, and the vector has its full size before the
            // first thread starts, so the elements need no lock.
            uploads[i] = upload("copy" + std::to_string(i), std::string(200000, 'q'));
        });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    threads.clear();
    ASSERT_TRUE(std::all_of(uploads.begin(), uploads.end(), [](auto& u) { return u != nullptr; }));
    // Which number the shared file gets depends on the threads' timing, so the first path is the
    // reference instead of a fixed "1".
    fs::path path = uploads[0]->path();
    for(int i = 0; i < threadCount; ++i) {
        EXPECT_EQ(uploads[i]->path(), path);
        EXPECT_EQ(uploads[i]->name(), "copy" + std::to_string(i));
    }
    fs::path folder = path.parent_path();
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{path.filename().string()});

    for(int i = 0; i < threadCount; ++i) {
        // The handles are now released from 16 threads at once; the file must go with the last of
        // them, whichever that is.
        threads.emplace_back([&, i]() { uploads[i].reset(); });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_TRUE(folderEntries(folder).empty());
}

TEST_F(UploadStorageTest, FolderIsRemovedWhenStorageAndLastUploadAreGone) {
    std::shared_ptr<FileUpload> kept = upload("kept", "content");
    ASSERT_TRUE(kept);
    fs::path folder = kept->path().parent_path();
    // The storage goes first, so the remaining handle alone must keep both the file and its folder
    // in place.
    storage.reset();
    EXPECT_TRUE(fs::exists(kept->path()));
    kept.reset();
    EXPECT_FALSE(fs::exists(folder));
    // A folder that cannot be removed would leave a warning, so an empty log shows that the
    // removal went through.
    EXPECT_TRUE(log.messages().empty());
}

TEST(TempDir, IsAPrivateRandomlyNamedFolderUnderTheTemporaryPath) {
    fs::path path;
    {
        TempDir first;
        TempDir second;
        path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(path.parent_path(), platform::temporaryPath());

        std::string name = path.filename().string();
        // The prefix has 15 characters and the random part 16, which makes 31.
        ASSERT_EQ(name.size(), 31u);
        EXPECT_EQ(name.substr(0, 15), "ambertallowtmp_");
        // The search starts at 15 because the prefix itself holds characters outside the set, "w"
        // and "_".
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789", 15), std::string::npos);

        EXPECT_TRUE(fs::is_directory(path));
        // The mask keeps the nine permission bits and drops others, such as a set-group-ID bit
        // passed on by the parent folder. What is left must be 0700.
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempDir, FolderThatCannotBeRemovedIsLoggedAndLeft) {
    test::LogCapture log;
    fs::path path;
    {
        TempDir dir;
        path = dir.path();
        // The unnamed stream closes at the end of this statement, so the file is in place when dir
        // is destroyed and keeps the folder from being removed.
        std::ofstream(path / "leftover") << "x";
    }
    EXPECT_TRUE(log.contains("Deleting temporary directory " + path.string() + " failed"));
    EXPECT_TRUE(fs::exists(path));
    // TempDir has left the folder behind, so the test deletes it itself.
    fs::remove_all(path);
}

struct BaseNameCase {
    std::string name;
    std::string baseName;
};

class ExtractFileBaseNameTest : public testing::TestWithParam<BaseNameCase> {};

TEST_P(ExtractFileBaseNameTest, KeepsThePartAfterTheLastSeparator) {
    EXPECT_EQ(extractFileBaseName(GetParam().name), GetParam().baseName);
}

// Both separators count on every platform, and the last one of either kind decides. Zero bytes are
// dropped: the 7 bytes of "a\0b.txt" give the 6 of "ab.txt". A name that ends in a separator gives
// an empty result, so a non-empty name can still have an empty base name. Bytes above 0x7f pass
// unchanged.
INSTANTIATE_TEST_SUITE_P(Table, ExtractFileBaseNameTest, testing::Values(
    BaseNameCase{"C:\\Users\\me\\a.txt", "a.txt"},
    BaseNameCase{"/home/me/b.txt", "b.txt"},
    BaseNameCase{"mixed/dir\\c.txt", "c.txt"},
    BaseNameCase{"folder/", ""},
    BaseNameCase{"folder\\", ""},
    BaseNameCase{std::string("a\0b.txt", 7), "ab.txt"},
    BaseNameCase{std::string("dir/\0", 5), ""},
    BaseNameCase{"plain.txt", "plain.txt"},
    BaseNameCase{"", ""},
    BaseNameCase{"caf\xc3\xa9.txt", "caf\xc3\xa9.txt"}
), test::CaseIndexName());

}
}
