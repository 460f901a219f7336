#pragma once

// The user's bookmarks: a store loaded fresh from the bookmark file in the
// settings folder, changed and saved back; the process-wide index from URL to
// bookmark id; and the page "wandelcroft://bookmarks/".

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "cef_request.hpp"

struct Bookmark {
    std::string url;
    std::string title;
    // Seconds since the Unix epoch at which the bookmark was added.
    uint64_t time;
};

// A store holds the process-wide bookmark file lock from its load until it is
// destroyed, so that the load, change and save of one thread never interleave
// with another's and no change is lost. Keep a store only for one change, and
// destroy it on the thread that loaded it.
class Bookmarks {
    struct ConstructorKey {};

public:
    Bookmarks(ConstructorKey, std::unique_lock<std::recursive_mutex> fileLock);

    // Inserts the bookmark under a fresh random id and returns the id. Does not save.
    uint64_t putBookmark(Bookmark bookmark);
    // Removes the bookmark with the id, if there is one. Does not save.
    void removeBookmark(uint64_t id);
    const std::map<uint64_t, Bookmark>& getBookmarks() const;

    // Writes the store to the bookmark file through a temporary file and, on
    // success, rebuilds the URL index from it. Failures are logged.
    bool save();

private:
    std::string randomTemporaryFileName();

    std::map<uint64_t, Bookmark> bookmarks_;
    std::mt19937 rng_;
    std::unique_lock<std::recursive_mutex> fileLock_;

    friend std::shared_ptr<Bookmarks> loadBookmarks();
};

// The bookmarks of the file, an empty store when there is no file, or null
// (logged) when the file cannot be read.
std::shared_ptr<Bookmarks> loadBookmarks();

// The id under which the URL is bookmarked, from the URL index; the file is
// read for the index only on its first use.
std::optional<uint64_t> getCachedBookmarkIDByURL(const std::string& url);

// The list order: older first, then by title, then by URL.
bool bookmarkOrder(const Bookmark& a, const Bookmark& b);

// Every character of the text as an HTML numeric character reference, with
// the characters that do not belong in a page dropped.
std::string htmlEscapeString(const std::string& text);

// The complete HTML of the bookmarks page, after applying the removal that a
// POST of its form asks for.
std::string handleBookmarksRequest(CefRefPtr<CefRequest> request);
