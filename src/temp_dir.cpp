/*
 * Keeps a mutex-guarded, process-wide set of the folders of living TempDir objects, filled by the
 * constructor and reduced by the destructor, from which a panic deletes them.
 */
#include "temp_dir.hpp"

#include <mutex>
#include <set>

#include "common.hpp"
#include "platform.hpp"

namespace {

// The folders of every existing TempDir.
struct LiveFolders {
    std::mutex mutex;
    std::set<std::filesystem::path> paths;
};

// Built on first use, so it is ready even for a TempDir made during static initialisation.
LiveFolders& liveFolders() {
    static LiveFolders folders;
    return folders;
}

}

void TempDir::removeAllAtPanic() {
    LiveFolders& folders = liveFolders();
    // A panic inside the lock leaves the folders rather than waiting for ever.
    std::unique_lock<std::mutex> lock(folders.mutex, std::try_to_lock);
    if(!lock.owns_lock()) {
        return;
    }
    for(const std::filesystem::path& path : folders.paths) {
        // Errors are dropped so that one stubborn folder doesn't keep the others from being
        // removed.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
}

TempDir::TempDir() {
    path_ = platform::createPrivateTemporaryFolder("wandelcrofttmp_");
    REQUIRE(!path_.empty());
    LiveFolders& folders = liveFolders();
    std::lock_guard<std::mutex> lock(folders.mutex);
    folders.paths.insert(path_);
}

TempDir::~TempDir() {
    {
        LiveFolders& folders = liveFolders();
        std::lock_guard<std::mutex> lock(folders.mutex);
        // The disk work follows outside the lock, so a panic meanwhile can still take it.
        folders.paths.erase(path_);
    }
    if(!platform::removeDirectory(path_)) {
        WARNING_LOG("Deleting temporary directory ", path_, " failed");
    }
}

const std::filesystem::path& TempDir::path() const {
    return path_;
}
