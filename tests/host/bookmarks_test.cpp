/*
 * Tests the bookmark store by way of its file: loading, putting, removing and saving, and the URL
 * index that getCachedBookmarkIDByURL reads. A test gets its own settings folder, plants bytes or
 * saves a store there, and then checks the store, the log line or the bytes on disk. Two
 * parameterized suites feed in whole files built from header, record and le64, one with files that
 * must load and one with files that must be refused with the right message. The last group runs
 * its lookups in child processes and judges them by exit status and output.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>
#include <vector>

#include "bookmarks.hpp"
#include "bookmarks_test_support.hpp"
#include "globals.hpp"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Sixteen bytes: the magic number, then the version, which has to be 0.
std::string header() {
    return le64(0xBA0F5EAF1CEB00C3ULL) + le64(0);
}

// One record as the file holds it.
std::string record(uint64_t id, const std::string& url, const std::string& title, uint64_t time) {
    // Builds a whole file with one bookmark and cuts off the 16-byte header and the 8-byte end
    // tag. For url "u" and title "t" the file has 80 bytes and the record 56.
    std::string file = bookmarkFileBytes({{id, Bookmark{url, title, time}}});
    return file.substr(16, file.size() - 24);
}

class BookmarkStoreTest : public SettingsFolderTest {
protected:
    std::string path() const { return bookmarkFile().string(); }

    // Throws the log away. It must not be called while a capture is open, since googletest does
    // not allow a second one.
    std::shared_ptr<Bookmarks> loadQuietly() {
        CaptureStderr();
        std::shared_ptr<Bookmarks> store = loadBookmarks();
        GetCapturedStderr();
        return store;
    }

    bool saveQuietly(Bookmarks& store) {
        CaptureStderr();
        bool saved = store.save();
        GetCapturedStderr();
        return saved;
    }
};

TEST_F(BookmarkStoreTest, MissingFileGivesEmptyStoreWithInfoLine) {
    CaptureStderr();
    std::shared_ptr<Bookmarks> store = loadBookmarks();
    std::string log = GetCapturedStderr();
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->getBookmarks().empty());
    expectOnlyLogLine(log, "INFO", "Bookmark file '" + path() + "' does not exist, using empty set of bookmarks");
    // Loading alone creates the folder, even with no bookmark file to read.
    EXPECT_TRUE(std::filesystem::is_directory(globals->appDataDir));
}

TEST_F(BookmarkStoreTest, MissingConfigurationFolderIsCreatedPrivate) {
    std::filesystem::path configHome = globals->appDataDir.parent_path();
    // Takes away the parent folder too, so that loading has to create both levels.
    std::filesystem::remove_all(configHome);
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    store->putBookmark(Bookmark{"https://example.com/", "Example", 1});
    EXPECT_TRUE(saveQuietly(*store));
    EXPECT_TRUE(std::filesystem::is_regular_file(bookmarkFile()));
    // The mask keeps the nine read, write and execute bits; only the owner's three may be set,
    // which is mode 0700.
    EXPECT_EQ(std::filesystem::status(configHome).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(BookmarkStoreTest, EmptyStoreSavesAsHeaderAndEndTag) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    CaptureStderr();
    EXPECT_TRUE(store->save());
    expectOnlyLogLine(GetCapturedStderr(), "INFO", "Bookmarks successfully written to '" + path() + "'");
    // The magic number is written out lowest byte first, so that a mistake in le64 cannot hide on
    // both sides of the comparison. The length 8 is needed because the second byte is NUL. The 16
    // zero bytes that follow are the version and the end tag.
    std::string expected("\xC3\x00\xEB\x1C\xAF\x5E\x0F\xBA", 8);
    expected += std::string(16, '\0');
    EXPECT_EQ(readFileBytes(bookmarkFile()), expected);
}

TEST_F(BookmarkStoreTest, SmallStoreSavesExactBytesInIdOrder) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    uint64_t first = store->putBookmark(Bookmark{"a.b", "Titles!!", 0x0102030405060708ULL});
    uint64_t second = store->putBookmark(Bookmark{"", "t", 7});
    ASSERT_TRUE(saveQuietly(*store));

    // A string is stored as its length and then its bytes, filled with NULs to a multiple of 8:
    // "a.b" takes 3 + 5, "Titles!!" needs no filling, and the empty URL below is just a length of
    // 0. The time has a different value in each byte, so a wrong byte order would show.
    std::string firstRecord = le64(1) + le64(first) + le64(3) + "a.b" + std::string(5, '\0') + le64(8) + "Titles!!" +
        "\x08\x07\x06\x05\x04\x03\x02\x01";
    std::string secondRecord = le64(1) + le64(second) + le64(0) + le64(1) + "t" + std::string(7, '\0') + le64(7);
    // The store picks the ids, so either one may be smaller. The file is ordered by id and not by
    // the order of the puts.
    std::string records = first < second ? firstRecord + secondRecord : secondRecord + firstRecord;
    EXPECT_EQ(readFileBytes(bookmarkFile()), header() + records + le64(0));
}

TEST_F(BookmarkStoreTest, SavedStoreLoadsBackEqual) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    std::string binary;
    // Holds each byte value once, NUL included, so handling the URL as a C string or as text would
    // cut or change it.
    for(int i = 0; i < 256; ++i) {
        binary.push_back((char)i);
    }
    store->putBookmark(Bookmark{"https://example.com/", "Example", 1700000000});
    store->putBookmark(Bookmark{"", "", 0});
    store->putBookmark(Bookmark{binary, std::string(100000, 't'), UINT64_MAX});
    store->putBookmark(Bookmark{"https://example.com/", "Same address", 1});
    std::map<uint64_t, Bookmark> saved = store->getBookmarks();
    ASSERT_TRUE(saveQuietly(*store));
    // Lets go of the first store before loading again, so that the comparison rests on the copied
    // map and the file.
    store.reset();

    CaptureStderr();
    std::shared_ptr<Bookmarks> loaded = loadBookmarks();
    expectOnlyLogLine(GetCapturedStderr(), "INFO", "Bookmarks successfully read from '" + path() + "'");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->getBookmarks().size(), saved.size());
    for(const auto& [id, bookmark] : saved) {
        const Bookmark& back = loaded->getBookmarks().at(id);
        EXPECT_EQ(back.url, bookmark.url);
        EXPECT_EQ(back.title, bookmark.title);
        EXPECT_EQ(back.time, bookmark.time);
    }
}

TEST_F(BookmarkStoreTest, PutAndRemoveChangeOnlyTheStore) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    std::set<uint64_t> ids;
    for(int i = 0; i < 1000; ++i) {
        ids.insert(store->putBookmark(Bookmark{"u", "t", 0}));
    }
    EXPECT_EQ(ids.size(), 1000u);
    EXPECT_EQ(store->getBookmarks().size(), 1000u);
    store->removeBookmark(*ids.begin());
    // Removing an id that is already gone does nothing, hence 999 and not 998 below.
    store->removeBookmark(*ids.begin());
    EXPECT_EQ(store->getBookmarks().size(), 999u);
    // Changes stay in memory until save is called.
    EXPECT_FALSE(std::filesystem::exists(bookmarkFile()));
}

struct AcceptedFile {
    const char* name;
    std::string bytes;
    std::map<uint64_t, std::string> titles;
};

void PrintTo(const AcceptedFile& file, std::ostream* os) {
    *os << file.name;
}

class AcceptedBookmarkFileTest : public BookmarkStoreTest, public testing::WithParamInterface<AcceptedFile> {};

TEST_P(AcceptedBookmarkFileTest, LoadsItsBookmarks) {
    writeFileBytes(bookmarkFile(), GetParam().bytes);
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    std::map<uint64_t, std::string> titles;
    for(const auto& [id, bookmark] : store->getBookmarks()) {
        titles[id] = bookmark.title;
    }
    EXPECT_EQ(titles, GetParam().titles);
}

// Only the lower 32 bits of a length count, so 0xFFFFFFFF00000003 is read as 3, and "url" with 5
// bytes of filling follows. Bytes after the end tag are ignored. Ids 0 and UINT64_MAX are ordinary
// ids, so neither can serve as a marker for "none".
INSTANTIATE_TEST_SUITE_P(
    Files, AcceptedBookmarkFileTest,
    testing::Values(
        AcceptedFile{"Empty", header() + le64(0), {}},
        AcceptedFile{"BytesAfterEndTag", header() + record(9, "u", "t", 1) + le64(0) + "trailing junk", {{9, "t"}}},
        AcceptedFile{
            "LengthWithHighHalfSet",
            header() + le64(1) + le64(0) + le64(0xFFFFFFFF00000003ULL) + "url" + std::string(5, '\0') + le64(2) + "ti" +
                std::string(6, '\0') + le64(5) + le64(0),
            {{0, "ti"}}
        },
        AcceptedFile{"IdZeroAndMaximum", header() + record(0, "a", "zero", 1) + record(UINT64_MAX, "b", "max", 2) + le64(0),
                     {{0, "zero"}, {UINT64_MAX, "max"}}}
    ),
    [](const testing::TestParamInfo<AcceptedFile>& info) { return std::string(info.param.name); }
);

// ReadingFailed is for a file that ends before the bytes it should hold; InvalidFormat is for
// bytes that are there but not allowed.
enum class Refusal { ReadingFailed, InvalidFormat };

struct MalformedFile {
    const char* name;
    std::string bytes;
    Refusal refusal;
};

void PrintTo(const MalformedFile& file, std::ostream* os) {
    *os << file.name;
}

class MalformedBookmarkFileTest : public BookmarkStoreTest, public testing::WithParamInterface<MalformedFile> {};

TEST_P(MalformedBookmarkFileTest, IsRefusedWithItsLogLine) {
    writeFileBytes(bookmarkFile(), GetParam().bytes);
    CaptureStderr();
    std::shared_ptr<Bookmarks> store = loadBookmarks();
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(store);
    if(GetParam().refusal == Refusal::ReadingFailed) {
        expectOnlyLogLine(log, "ERROR", "Loading bookmarks failed: Reading file '" + path() + "' failed");
    } else {
        expectOnlyLogLine(log, "ERROR", "Loading bookmarks failed: File '" + path() + "' has invalid format");
    }
}

// Tag 1, id 4 and a URL length. The caller adds the URL bytes, so the length may promise more than
// follows.
std::string recordUpToURL(uint64_t urlLengthField) {
    return le64(1) + le64(4) + le64(urlLengthField);
}

// A length is refused as invalid when rounding it up to a multiple of 8 no longer fits in 32 bits.
// 0xFFFFFFF8 is already a multiple, so it gets as far as reading and fails at the end of the file,
// while 0xFFFFFFF9 + 7 is 0x100000000 and wraps to 0. Tags are compared in full: 0x100000001 does
// not pass for 1. CutInURLBytes has all 10 URL bytes but lacks the 6 of filling, and CutInTime
// keeps 52 of the record's 56 bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedBookmarkFileTest,
    testing::Values(
        MalformedFile{"EmptyFile", "", Refusal::ReadingFailed},
        MalformedFile{"CutInMagic", header().substr(0, 5), Refusal::ReadingFailed},
        MalformedFile{"CutInVersion", header().substr(0, 12), Refusal::ReadingFailed},
        MalformedFile{"NoEndTag", header(), Refusal::ReadingFailed},
        MalformedFile{"CutInEndTag", header() + le64(0).substr(0, 7), Refusal::ReadingFailed},
        MalformedFile{"CutInId", header() + le64(1) + le64(4).substr(0, 3), Refusal::ReadingFailed},
        MalformedFile{"CutInURLBytes", header() + recordUpToURL(10) + "0123456789", Refusal::ReadingFailed},
        MalformedFile{"CutInTime", header() + record(4, "u", "t", 1).substr(0, 52), Refusal::ReadingFailed},
        MalformedFile{"NoEndTagAfterRecord", header() + record(4, "u", "t", 1), Refusal::ReadingFailed},
        MalformedFile{"LengthPastEndOfFile", header() + recordUpToURL(0x7FFFFFF0) + "abc" + le64(0), Refusal::ReadingFailed},
        MalformedFile{"LongestLengthPastEndOfFile", header() + recordUpToURL(0xFFFFFFF8) + "abc", Refusal::ReadingFailed},
        MalformedFile{"LengthThatWrapsWhenPadded", header() + recordUpToURL(0xFFFFFFFF) + "abc" + le64(0), Refusal::InvalidFormat},
        MalformedFile{"AllOnesLength", header() + recordUpToURL(UINT64_MAX) + le64(0), Refusal::InvalidFormat},
        MalformedFile{"TitleLengthThatWraps", header() + le64(1) + le64(4) + le64(0) + le64(0xFFFFFFF9), Refusal::InvalidFormat},
        MalformedFile{"WrongMagic", le64(0xBA0F5EAF1CEB00C2ULL) + le64(0) + le64(0), Refusal::InvalidFormat},
        MalformedFile{"VersionOne", le64(0xBA0F5EAF1CEB00C3ULL) + le64(1) + le64(0), Refusal::InvalidFormat},
        MalformedFile{"TagTwo", header() + le64(2) + le64(0), Refusal::InvalidFormat},
        MalformedFile{"TagWithHighBits", header() + le64(0x100000001ULL) + le64(0), Refusal::InvalidFormat},
        MalformedFile{"TagAfterRecord", header() + record(4, "u", "t", 1) + le64(UINT64_MAX), Refusal::InvalidFormat},
        MalformedFile{"DuplicateId", header() + record(4, "u", "t", 1) + record(4, "v", "w", 2) + le64(0), Refusal::InvalidFormat}
    ),
    [](const testing::TestParamInfo<MalformedFile>& info) { return std::string(info.param.name); }
);

TEST_F(BookmarkStoreTest, FolderThatCannotBeMadeFailsLoad) {
    // A regular file in the folder's place makes creating the folder fail whatever rights the test
    // runs with, which taking away permissions would not do for root.
    writeFileBytes(globals->appDataDir, "not a folder");
    CaptureStderr();
    EXPECT_FALSE(loadBookmarks());
    expectOnlyLogLine(
        GetCapturedStderr(), "ERROR",
        "Loading bookmarks failed: Directory '" + globals->appDataDir.string() + "' does not exist and creating it failed"
    );
}

TEST_F(BookmarkStoreTest, SaveIntoFolderThatIsGoneFails) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    // Loading has made the folder, so it has to go before a file can take its name.
    std::filesystem::remove_all(globals->appDataDir);
    writeFileBytes(globals->appDataDir, "not a folder");
    CaptureStderr();
    EXPECT_FALSE(store->save());
    expectOnlyLogLine(
        GetCapturedStderr(), "ERROR",
        "Saving bookmarks failed: Directory '" + globals->appDataDir.string() + "' does not exist and creating it failed"
    );
}

TEST_F(BookmarkStoreTest, FailedWriteLeavesTheFileUntouched) {
    std::string before = bookmarkFileBytes({{3, Bookmark{"u", "t", 1}}});
    writeFileBytes(bookmarkFile(), before);
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    // Larger than the 4096-byte limit below, so the write must fail partway.
    store->putBookmark(Bookmark{"u", std::string(8192, 't'), 2});

    CaptureStderr();
    bool saved;
    {
        // The limit binds every file the process writes, so it is held for the save alone and
        // lifted before the checks.
        FileSizeLimit limit(4096);
        saved = store->save();
    }
    std::string log = GetCapturedStderr();
    EXPECT_FALSE(saved);
    // The temporary name ends in characters that differ from save to save, so only its fixed front
    // is compared.
    std::string prefix = "Saving bookmarks failed: Could not write temporary file '" + (globals->appDataDir / ".tmp.bookmarks.").string();
    EXPECT_NE(log.find(" -- " + prefix), std::string::npos) << log;
    EXPECT_TRUE(log.starts_with("ERROR @ ")) << log;
    EXPECT_EQ(readFileBytes(bookmarkFile()), before);
}

TEST_F(BookmarkStoreTest, FailedRenameLeavesTheTargetUntouched) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    // Makes a folder with something in it at the bookmark file's path. A file cannot be renamed
    // onto a folder, so the save gets through writing its temporary file and fails at the last
    // step.
    writeFileBytes(bookmarkFile() / "occupied", "x");

    CaptureStderr();
    EXPECT_FALSE(store->save());
    std::string log = GetCapturedStderr();
    std::string temporaryPrefix = (globals->appDataDir / ".tmp.bookmarks.").string();
    size_t start = log.find(" -- Saving bookmarks failed: Renaming temporary file '" + temporaryPrefix);
    ASSERT_NE(start, std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("' to '" + path() + "' failed\n")) << log;
    EXPECT_EQ(readFileBytes(bookmarkFile() / "occupied"), "x");
}

TEST_F(BookmarkStoreTest, TemporaryFileNameIsSixteenDrawnCharacters) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    writeFileBytes(bookmarkFile() / "occupied", "x");
    ASSERT_FALSE(saveQuietly(*store));

    std::vector<std::string> temporaryNames;
    // The failed rename leaves the temporary file behind, which lets its name be read here. The
    // entry called bookmarks is the blocking folder and is passed over.
    for(const auto& entry : std::filesystem::directory_iterator(globals->appDataDir)) {
        if(entry.path().filename() != "bookmarks") {
            temporaryNames.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(temporaryNames.size(), 1u);
    const std::string& name = temporaryNames[0];
    // 15 is the length of ".tmp.bookmarks." and 16 that of the drawn part. The check below starts
    // at 15 to skip the fixed front; its letters end at v, so w to z must not turn up.
    ASSERT_EQ(name.size(), 15u + 16u) << name;
    EXPECT_TRUE(name.starts_with(".tmp.bookmarks.")) << name;
    EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789", 15), std::string::npos) << name;
}

TEST_F(BookmarkStoreTest, SaveRebuildsTheURLIndex) {
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    uint64_t a = store->putBookmark(Bookmark{"https://same/", "a", 1});
    uint64_t b = store->putBookmark(Bookmark{"https://same/", "b", 2});
    uint64_t other = store->putBookmark(Bookmark{"https://other/", "c", 3});
    ASSERT_TRUE(saveQuietly(*store));
    // When bookmarks share a URL the largest id wins. The ids are the store's choice, so b need
    // not be the larger one.
    EXPECT_EQ(getCachedBookmarkIDByURL("https://same/"), std::max(a, b));
    EXPECT_EQ(getCachedBookmarkIDByURL("https://other/"), other);
    // The lookup wants the exact string: without the final slash it is a different URL.
    EXPECT_EQ(getCachedBookmarkIDByURL("https://other"), std::nullopt);

    store->removeBookmark(other);
    ASSERT_TRUE(saveQuietly(*store));
    // The second save has dropped the entry, so a save replaces the index instead of adding to it.
    EXPECT_EQ(getCachedBookmarkIDByURL("https://other/"), std::nullopt);
}

TEST_F(BookmarkStoreTest, ConcurrentChangesAreNotLost) {
    constexpr int ThreadCount = 4;
    constexpr int ChangesPerThread = 25;
    // The capture covers the whole process, so it opens before the threads start and closes after
    // they are joined, not inside a thread.
    CaptureStderr();
    std::vector<std::thread> threads;
    for(int t = 0; t < ThreadCount; ++t) {
        threads.emplace_back([t] {
            for(int i = 0; i < ChangesPerThread; ++i) {
                // A pass reads the whole file, adds one bookmark and writes the whole file back.
                // If another thread's pass could fit between this load and the save, its bookmark
                // would be overwritten and the final count would fall short of 4 * 25 = 100. The
                // store goes out of scope at the end of the pass, before the next load.
                std::shared_ptr<Bookmarks> store = loadBookmarks();
                ASSERT_TRUE(store);
                store->putBookmark(Bookmark{"https://" + std::to_string(t) + "/" + std::to_string(i), "", 0});
                ASSERT_TRUE(store->save());
            }
        });
    }
    for(std::thread& thread : threads) {
        thread.join();
    }
    GetCapturedStderr();
    std::shared_ptr<Bookmarks> store = loadQuietly();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->getBookmarks().size(), (size_t)ThreadCount * ChangesPerThread);
}

// The URL index is filled once a process; these run in a fresh process each,
// which reports a failed check on standard error and in its exit status.
class BookmarkIndexDeathTest : public BookmarkStoreTest {
protected:
    void SetUp() override {
        // This style starts the test program again and runs the one test up to its death
        // statement, SetUp included, so the child has its own settings folder. The flag must be
        // set before EXPECT_EXIT is reached.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        BookmarkStoreTest::SetUp();
    }

    // Meant for the child process. _Exit runs no destructors and never gets back to the fixture,
    // so TearDown is called by hand; otherwise the child's folder would stay on disk.
    [[noreturn]] void exitWith(const char* failure) {
        TearDown();
        if(failure != nullptr) {
            std::cerr << "failed: " << failure << std::endl;
            std::_Exit(1);
        }
        std::cerr << "done" << std::endl;
        std::_Exit(0);
    }

    // Returns null if the checks hold, or else the expectation that failed first, which exitWith
    // turns into a message and status 1.
    const char* lookUpFromFile() {
        if(getCachedBookmarkIDByURL("https://a/") != 9u) {
            return "the larger id of the URL";
        }
        // With the file gone, the same answer can only come from memory.
        std::filesystem::remove(bookmarkFile());
        if(getCachedBookmarkIDByURL("https://a/") != 9u) {
            return "the index without the file";
        }
        if(getCachedBookmarkIDByURL("https://b/") != std::nullopt) {
            return "an unknown URL";
        }
        return nullptr;
    }

    const char* lookUpFromBrokenFile() {
        if(getCachedBookmarkIDByURL("https://a/") != std::nullopt) {
            return "nothing from a broken file";
        }
        // The file is good now, but the failed first read was the only one a lookup makes, so the
        // URL must still be unknown.
        writeFileBytes(bookmarkFile(), bookmarkFileBytes({{5, Bookmark{"https://a/", "a", 1}}}));
        if(getCachedBookmarkIDByURL("https://a/") != std::nullopt) {
            return "no second read";
        }
        // Loading gives a store with the repaired bookmark, and saving it is what fills the index.
        std::shared_ptr<Bookmarks> store = loadBookmarks();
        if(!store || !store->save()) {
            return "a save";
        }
        if(getCachedBookmarkIDByURL("https://a/") != 5u) {
            return "the saved store";
        }
        return nullptr;
    }
};

TEST_F(BookmarkIndexDeathTest, FirstLookupReadsTheFileOnce) {
    writeFileBytes(bookmarkFile(), bookmarkFileBytes({{5, Bookmark{"https://a/", "a", 1}}, {9, Bookmark{"https://a/", "b", 1}}}));
    // The log line must come before "done". In POSIX regular expressions ".*" also runs across
    // line ends.
    EXPECT_EXIT(exitWith(lookUpFromFile()), testing::ExitedWithCode(0), "Bookmarks successfully read from.*done");
}

TEST_F(BookmarkIndexDeathTest, UnreadableFileIsNotReadAgainUntilASave) {
    writeFileBytes(bookmarkFile(), "broken");
    // The pattern fixes the order: the lookup's failed read, then the explicit load, then its
    // save.
    EXPECT_EXIT(
        exitWith(lookUpFromBrokenFile()), testing::ExitedWithCode(0),
        "Reading file.*Bookmarks successfully read.*successfully written.*done"
    );
}

}
