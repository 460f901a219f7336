/*
 * Keeps the bookmarks in one file, finds a bookmark's ID by URL through an index in memory, and
 * builds the page that lists and removes bookmarks. loadBookmarks moves the file lock into the
 * store it returns, so other threads cannot load until that store is gone, and the store must be
 * released on the thread that loaded it. Changes stay in memory until save replaces the file and
 * rebuilds the index. The file lock is taken before the index lock.
 */
#include "bookmarks.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "common.hpp"
#include "globals.hpp"
#include "platform.hpp"
#include "scheme.hpp"

namespace {

constexpr uint64_t BookmarkFileMagic = 0xBA0F5EAF1CEB00C3ULL;
constexpr uint64_t EndTag = 0;
constexpr uint64_t RecordTag = 1;

// Held by every store; recursive so that a thread holding a store may still
// fill the URL index.
std::recursive_mutex bookmarkFileMutex;

// Maps a URL to a bookmark's ID. It and the flag below are guarded by bookmarkCacheMutex.
std::map<std::string, uint64_t> bookmarkCache;
// False until the first save or lookup fills the index, and true from then on.
bool bookmarkCacheValid = false;
std::mutex bookmarkCacheMutex;

// ShortRead also stands for a file that cannot be opened; InvalidFormat means that the bytes were
// read but break the format's rules.
enum class ReadResult { Ok, ShortRead, InvalidFormat };

std::filesystem::path bookmarkFilePath() {
    return globals->appDataDir / "bookmarks";
}

bool ensureAppDataDirExists() {
    const std::filesystem::path& dir = globals->appDataDir;
    // A new account may not have its configuration folder yet; the settings
    // folder's parent always exists where it is the system's own folder.
    platform::createPrivateDirectory(dir.parent_path());
    // Creating first and asking afterwards leaves no gap between a check and the creation. The
    // error must be read before another call changes it.
    if(platform::createPrivateDirectory(dir)) {
        return true;
    }
    if(!platform::lastErrorIsAlreadyExists()) {
        return false;
    }
    // The existing entry may be a plain file, which is refused; a link to a folder is accepted.
    std::optional<platform::FileAttributes> attributes = platform::getFileAttributes(dir);
    return attributes && attributes->directory;
}

bool readU64(std::istream& in, uint64_t& value) {
    unsigned char bytes[8];
    if(!in.read((char*)bytes, 8)) {
        return false;
    }
    value = 0;
    // The lowest byte comes first in the file, so the loop starts at the highest: bytes 2, 1 and
    // six zeros give 258.
    for(int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return true;
}

// The length comes from the low half of its field. The bytes are read in
// pieces, so that a length beyond the end of the file costs no more memory
// than the file holds.
ReadResult readString(std::istream& in, std::string& str) {
    uint64_t field;
    if(!readU64(in, field)) {
        return ReadResult::ShortRead;
    }
    uint64_t length = field & 0xFFFFFFFFULL;
    // Padding must not wrap a 32-bit size.
    if(length > 0xFFFFFFF8ULL) {
        return ReadResult::InvalidFormat;
    }
    // Rounds up to a multiple of 8: 5 gives 8, 8 stays 8 and 0 stays 0.
    uint64_t paddedLength = (length + 7) & ~(uint64_t)7;

    constexpr size_t PieceSize = 64 * 1024;
    str.clear();
    while(str.size() < paddedLength) {
        size_t done = str.size();
        size_t piece = (size_t)std::min<uint64_t>(PieceSize, paddedLength - done);
        str.resize(done + piece);
        if(!in.read(str.data() + done, piece)) {
            return ReadResult::ShortRead;
        }
    }
    // Cuts off the padding, whose content is not checked.
    str.resize(length);
    return ReadResult::Ok;
}

ReadResult readRecord(std::istream& in, std::map<uint64_t, Bookmark>& bookmarks) {
    uint64_t id;
    Bookmark bookmark;
    if(!readU64(in, id)) {
        return ReadResult::ShortRead;
    }
    for(std::string* str : {&bookmark.url, &bookmark.title}) {
        ReadResult result = readString(in, *str);
        if(result != ReadResult::Ok) {
            return result;
        }
    }
    if(!readU64(in, bookmark.time)) {
        return ReadResult::ShortRead;
    }
    // An ID that occurs twice makes the whole file invalid, rather than one record silently
    // winning.
    if(!bookmarks.emplace(id, std::move(bookmark)).second) {
        return ReadResult::InvalidFormat;
    }
    return ReadResult::Ok;
}

// Expects the magic number, version 0, records that each follow a tag of 1, and a closing tag of
// 0. There is no record count: a file that stops before the closing tag is a short read, so a
// truncated file is not taken for a complete one. Bytes after the closing tag are not looked at.
ReadResult readBookmarkFile(std::istream& in, std::map<uint64_t, Bookmark>& bookmarks) {
    uint64_t magic;
    uint64_t version;
    if(!readU64(in, magic) || !readU64(in, version)) {
        return ReadResult::ShortRead;
    }
    if(magic != BookmarkFileMagic || version != 0) {
        return ReadResult::InvalidFormat;
    }
    while(true) {
        uint64_t tag;
        if(!readU64(in, tag)) {
            return ReadResult::ShortRead;
        }
        if(tag == EndTag) {
            return ReadResult::Ok;
        }
        if(tag != RecordTag) {
            return ReadResult::InvalidFormat;
        }
        ReadResult result = readRecord(in, bookmarks);
        if(result != ReadResult::Ok) {
            return result;
        }
    }
}

void writeU64(std::ostream& out, uint64_t value) {
    char bytes[8];
    for(int i = 0; i < 8; ++i) {
        // The mirror of readU64: 258 is written as 2, 1 and six zeros.
        bytes[i] = (char)(value >> (8 * i));
    }
    out.write(bytes, 8);
}

void writeString(std::ostream& out, const std::string& str) {
    writeU64(out, str.size());
    out.write(str.data(), str.size());
    const char zeros[8] = {};
    // Pads to a multiple of 8 as readString expects: size 5 gets 3 zeros. The outer remainder
    // turns 8 into 0 when the size already fits.
    out.write(zeros, (8 - str.size() % 8) % 8);
}

// Does not check the stream, which remembers a failed write; save looks at it after closing.
void writeBookmarkFile(std::ostream& out, const std::map<uint64_t, Bookmark>& bookmarks) {
    writeU64(out, BookmarkFileMagic);
    writeU64(out, 0);
    for(const auto& [id, bookmark] : bookmarks) {
        writeU64(out, RecordTag);
        writeU64(out, id);
        writeString(out, bookmark.url);
        writeString(out, bookmark.title);
        writeU64(out, bookmark.time);
    }
    writeU64(out, EndTag);
}

// The caller holds bookmarkCacheMutex.
void updateBookmarkCache(const Bookmarks& store) {
    bookmarkCache.clear();
    for(const auto& [id, bookmark] : store.getBookmarks()) {
        // Where several bookmarks share a URL, the highest ID stays, because the map is walked in
        // ascending order.
        bookmarkCache[bookmark.url] = id;
    }
    bookmarkCacheValid = true;
}

}

Bookmarks::Bookmarks(ConstructorKey, std::unique_lock<std::recursive_mutex> fileLock)
    : rng_(seededRandomEngine()),
      fileLock_(std::move(fileLock))
{}

uint64_t Bookmarks::putBookmark(Bookmark bookmark) {
    uint64_t id;
    // Two draws make one ID: high 1 and low 2 give 4294967298. An ID in use is drawn again, so the
    // emplace below always inserts.
    do {
        uint64_t high = rng_();
        uint64_t low = rng_();
        id = (high << 32) | low;
    } while(bookmarks_.count(id));
    bookmarks_.emplace(id, std::move(bookmark));
    return id;
}

void Bookmarks::removeBookmark(uint64_t id) {
    // An unknown ID is ignored, so a form sent from an outdated page does no harm.
    bookmarks_.erase(id);
}

const std::map<uint64_t, Bookmark>& Bookmarks::getBookmarks() const {
    return bookmarks_;
}

std::string Bookmarks::randomTemporaryFileName() {
    const std::string chars = "abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789";
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<size_t> dist(0, chars.size() - 1);
    std::string name = ".tmp.bookmarks.";
    for(int i = 0; i < 16; ++i) {
        name.push_back(chars[dist(rng_)]);
    }
    return name;
}

bool Bookmarks::save() {
    if(!ensureAppDataDirExists()) {
        ERROR_LOG("Saving bookmarks failed: Directory '", globals->appDataDir, "' does not exist and creating it failed");
        return false;
    }
    std::filesystem::path target = bookmarkFilePath();
    // The temporary file lies in the target's own folder, so the rename stays on one file system
    // and swaps the file in one step. The old file remains whole if anything fails before that.
    std::filesystem::path temporary = globals->appDataDir / randomTemporaryFileName();

    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    writeBookmarkFile(out, bookmarks_);
    // Closing flushes the last bytes, so only the test after it sees every error, including a
    // failed open.
    out.close();
    if(!out) {
        ERROR_LOG("Saving bookmarks failed: Could not write temporary file '", temporary, "'");
        return false;
    }
    if(!platform::moveFile(temporary, target)) {
        ERROR_LOG("Saving bookmarks failed: Renaming temporary file '", temporary, "' to '", target, "' failed");
        return false;
    }
    INFO_LOG("Bookmarks successfully written to '", target, "'");

    // This store still holds the file lock here, so no other thread can save between the rename
    // and the index update.
    std::lock_guard<std::mutex> lock(bookmarkCacheMutex);
    updateBookmarkCache(*this);
    return true;
}

std::shared_ptr<Bookmarks> loadBookmarks() {
    // Waits until no other thread holds a store. The same thread may load again, but then it reads
    // the file and not the unsaved changes of its first store.
    std::unique_lock<std::recursive_mutex> fileLock(bookmarkFileMutex);
    if(!ensureAppDataDirExists()) {
        ERROR_LOG("Loading bookmarks failed: Directory '", globals->appDataDir, "' does not exist and creating it failed");
        return nullptr;
    }
    std::shared_ptr<Bookmarks> store = std::make_shared<Bookmarks>(Bookmarks::ConstructorKey(), std::move(fileLock));

    std::filesystem::path path = bookmarkFilePath();
    // No file is the normal state before the first save, so it gives an empty store and not a
    // failure.
    if(!platform::getFileAttributes(path)) {
        INFO_LOG("Bookmark file '", path, "' does not exist, using empty set of bookmarks");
        return store;
    }

    std::ifstream in(path, std::ios::binary);
    ReadResult result = in ? readBookmarkFile(in, store->bookmarks_) : ReadResult::ShortRead;
    if(result == ReadResult::ShortRead) {
        ERROR_LOG("Loading bookmarks failed: Reading file '", path, "' failed");
        // Null instead of the records read so far, so that a later save cannot replace the file
        // with only a part of them. Dropping the store also releases the file lock.
        return nullptr;
    }
    if(result == ReadResult::InvalidFormat) {
        ERROR_LOG("Loading bookmarks failed: File '", path, "' has invalid format");
        return nullptr;
    }
    INFO_LOG("Bookmarks successfully read from '", path, "'");
    return store;
}

std::optional<uint64_t> getCachedBookmarkIDByURL(const std::string& url) {
    std::unique_lock<std::mutex> cacheLock(bookmarkCacheMutex);
    if(!bookmarkCacheValid) {
        // The file lock comes before the index lock, as in a save.
        cacheLock.unlock();
        // Loading with the index lock held could deadlock with a save, which has the file lock and
        // waits for the index lock.
        std::shared_ptr<Bookmarks> store = loadBookmarks();
        cacheLock.lock();
        // Another thread may have filled the index while it was unlocked; that content is kept, as
        // it may come from a save made after this load.
        if(!bookmarkCacheValid) {
            if(store) {
                updateBookmarkCache(*store);
            } else {
                // A failed load is not tried again until a save rebuilds the index.
                bookmarkCache.clear();
                bookmarkCacheValid = true;
            }
        }
    }
    auto it = bookmarkCache.find(url);
    if(it == bookmarkCache.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {

// Reads the fields of a submitted form: "bookmark12=on&bookmark7=on" gives 7 and 12. Other fields
// and numbers that do not parse are skipped, and the set drops repeats.
void parseFormBody(const std::string& body, std::set<uint64_t>& ids) {
    const std::string prefix = "bookmark";
    const std::string suffix = "=on";
    size_t start = 0;
    while(start <= body.size()) {
        // Without a further '&' find gives npos, which min turns into the end of the body.
        size_t end = std::min(body.find('&', start), body.size());
        std::string piece = body.substr(start, end - start);
        // 12 is 8 for the prefix, 3 for the suffix and at least one digit; "bookmark=on" has 11
        // and is skipped, which keeps the length computed below above zero.
        if(piece.size() >= 12 && piece.starts_with(prefix) && piece.ends_with(suffix)) {
            std::string number = piece.substr(prefix.size(), piece.size() - prefix.size() - suffix.size());
            if(std::optional<uint64_t> id = parseString<uint64_t>(number)) {
                ids.insert(*id);
            }
        }
        // After the last piece this is one past the body's size, which ends the loop.
        start = end + 1;
    }
}

std::set<uint64_t> idsToRemove(const CefRequest& request) {
    std::set<uint64_t> ids;
    CefRefPtr<CefPostData> postData = request.GetPostData();
    if(!postData) {
        return ids;
    }
    CefPostData::ElementVector elements;
    postData->GetElements(elements);
    for(const CefRefPtr<CefPostDataElement>& element : elements) {
        if(element->GetType() != PDE_TYPE_BYTES) {
            continue;
        }
        std::string body(element->GetBytesCount(), '\0');
        // An element that was not read in full is left out.
        if(element->GetBytes(body.size(), body.data()) == body.size()) {
            parseFormBody(body, ids);
        }
    }
    return ids;
}

// Whether a character may appear in the page as a numeric reference. Dropped are zero, values
// beyond Unicode's range, carriage return, control characters other than tab, line feed and form
// feed, and the noncharacters.
bool keepsCodepoint(uint32_t c) {
    if(c == 0 || c > 0x10FFFF || c == 13) {
        return false;
    }
    if((c < 32 || (c >= 127 && c <= 159)) && c != 9 && c != 10 && c != 12) {
        return false;
    }
    if(c >= 0xFDD0 && c <= 0xFDEF) {
        return false;
    }
    // The last two codepoints of each plane are noncharacters: 0x1FFFE masks to 0xFFFE and is
    // dropped, while 0x1FFFD is kept.
    return (c & 0xFFFF) != 0xFFFE && (c & 0xFFFF) != 0xFFFF;
}

void writeBookmarkList(std::string& page, const std::map<uint64_t, Bookmark>& bookmarks) {
    // Pointers avoid copying the bookmarks; they stay valid because the map is not changed while
    // the page is written.
    std::vector<const std::pair<const uint64_t, Bookmark>*> sorted;
    for(const auto& entry : bookmarks) {
        sorted.push_back(&entry);
    }
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return bookmarkOrder(a->second, b->second); });

    for(const auto* entry : sorted) {
        // Must match what parseFormBody looks for: a ticked box without a value of its own is sent
        // as its name followed by "=on".
        std::string name = "bookmark" + toString(entry->first);
        page += "<p style=\"margin-bottom:3px; margin-top:3px;\">\n";
        page += "<input type=\"checkbox\" id=\"" + name + "\" name=\"" + name + "\">\n";
        page += "<label for=\"" + name + "\">\n";
        page += "<a href=\"" + htmlEscapeString(entry->second.url) + "\">" + htmlEscapeString(entry->second.title) + "</a>\n";
        page += "</label>\n";
        page += "</p>\n";
    }
    if(bookmarks.empty()) {
        page += "<p>You have no bookmarks</p>\n";
    } else {
        page += "<p><input type=\"submit\" value=\"Remove selected\"></p>\n";
    }
}

// The text goes into the page unescaped, so pass only fixed text without special characters.
void writeFailureLine(std::string& page, const char* text) {
    page += "<p style=\"color:#FF0000;\">";
    page += text;
    page += "</p>\n";
}

}

bool bookmarkOrder(const Bookmark& a, const Bookmark& b) {
    // Compares the time first, then the title, then the URL, so a later field counts only when the
    // earlier ones are equal.
    return std::tie(a.time, a.title, a.url) < std::tie(b.time, b.title, b.url);
}

std::string htmlEscapeString(const std::string& text) {
    std::string escaped;
    // Each kept character becomes a decimal reference, letters too: 'a' is written as number 97
    // and '<' as 60. Nothing in a title or URL can therefore end an attribute or open a tag.
    for(uint32_t c : utf8ToCodepoints(text)) {
        if(keepsCodepoint(c)) {
            escaped += "&#" + toString(c) + ";";
        }
    }
    return escaped;
}

std::string handleBookmarksRequest(CefRefPtr<CefRequest> request) {
    // Held until the page is complete, so no other thread can save between this load, the removal
    // and the listing.
    std::shared_ptr<Bookmarks> store = loadBookmarks();
    bool saveFailed = false;
    if(request->GetMethod().ToString() == "POST") {
        std::set<uint64_t> ids = idsToRemove(*request);
        // Without a selected bookmark nothing is saved and the file stays untouched.
        if(!ids.empty() && store) {
            for(uint64_t id : ids) {
                store->removeBookmark(id);
            }
            saveFailed = !store->save();
        }
    }

    std::string page =
        "<!DOCTYPE html>\n"
        "<html lang=\"en\"><head><meta charset=\"UTF-8\"><title>Bookmarks</title></head><body>\n"
        "<h1>Bookmarks</h1>\n"
        "<form action=\"" + std::string(BookmarksPageURL) + "\" method=\"POST\">\n";
    if(!store) {
        writeFailureLine(page, "Loading bookmarks failed (see log)");
    } else if(saveFailed) {
        // The list is left out here, because the store no longer matches the file.
        writeFailureLine(page, "Saving bookmarks failed (see log)");
    } else {
        writeBookmarkList(page, store->getBookmarks());
    }
    page +=
        "</form>\n"
        "</body></html>\n";
    return page;
}
