/*
 * Wraps POSIX and Linux calls in small functions that report a failed system call through their
 * result: false, null, none or an empty path. They keep no state of their own but work on what the
 * process shares, such as its environment and the loader's last error. The error helpers read
 * errno or dlerror, so they must be called right after the call that failed. Private folders pass
 * from a random name to a full path to a single mkdir, and the memory figure is the smaller of the
 * machine's size and the limits found by walking the cgroup folders.
 */
#include "platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace platform {

std::filesystem::path temporaryPath() {
    const char* dir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; a name joined to an empty path would be relative to the
    // current folder.
    if(dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir);
    }
    return std::filesystem::path("/tmp");
}

bool createPrivateDirectory(const std::filesystem::path& path) {
    // mkdir makes one level only and fails with EEXIST when anything, even a symbolic link, has
    // the name, so true means that the folder is new.
    return mkdir(path.c_str(), 0700) == 0;
}

namespace {

const char TemporaryFolderSymbols[] = "abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789";
// The array's size includes the terminating zero, hence the minus one: 22 + 22 + 10 = 54 symbols.
constexpr unsigned SymbolCount = sizeof(TemporaryFolderSymbols) - 1;

// A byte of the system's random source below the largest multiple of the
// symbol count, so that each symbol is as likely; false on failure.
bool randomSymbolIndex(unsigned& index) {
    while(true) {
        unsigned char byte = 0;
        ssize_t n = getrandom(&byte, 1, 0);
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n != 1) {
            return false;
        }
        // With 54 symbols the bound is 256 / 54 * 54 = 216: bytes 0 to 215 give each symbol four
        // values, and 216 to 255 are drawn again. Byte 60 gives index 6.
        if(byte < 256 / SymbolCount * SymbolCount) {
            index = byte % SymbolCount;
            return true;
        }
    }
}

// The prefix and 16 random symbols; empty on failure.
std::string randomFolderName(const std::string& prefix) {
    std::string name = prefix;
    for(int i = 0; i < 16; ++i) {
        unsigned index = 0;
        if(!randomSymbolIndex(index)) {
            return {};
        }
        name.push_back(TemporaryFolderSymbols[index]);
    }
    return name;
}

std::filesystem::path createPrivateFolderIn(const std::filesystem::path& base, const std::string& name) {
    // An empty name means that the random source failed; joined to the base it would name the base
    // itself.
    if(name.empty()) {
        return {};
    }
    std::filesystem::path path = base / name;
    return createPrivateDirectory(path) ? path : std::filesystem::path();
}

}

std::filesystem::path createPrivateTemporaryFolder(const std::string& prefix) {
    return createPrivateFolderIn(temporaryPath(), randomFolderName(prefix));
}

std::filesystem::path createPrivateTemporaryFolder(const std::string& prefix, size_t longestPath) {
    std::string name = randomFolderName(prefix);
    std::filesystem::path base = temporaryPath();
    // The size is in bytes without a terminating zero. The path under /tmp is not measured again,
    // so the prefix must be short enough for it.
    if((base / name).string().size() > longestPath) {
        base = "/tmp";
    }
    return createPrivateFolderIn(base, name);
}

bool removeDirectory(const std::filesystem::path& path) {
    return rmdir(path.c_str()) == 0;
}

bool deleteFile(const std::filesystem::path& path) {
    // errno is looked at only after unlink has failed, since a success does not reset it.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<uintmax_t> freeSpace(const std::filesystem::path& path) {
    struct statvfs fileSystem;
    if(statvfs(path.c_str(), &fileSystem) != 0) {
        return std::nullopt;
    }
    // f_bavail leaves out the blocks reserved for the superuser and counts in units of f_frsize:
    // 1000 blocks of 4096 give 4096000 bytes. The cast widens the count before the product is
    // formed.
    return (uintmax_t)fileSystem.f_bavail * fileSystem.f_frsize;
}

namespace {

// v1 writes LONG_MAX rounded down to a page for no limit; no real limit comes near.
constexpr uintmax_t NoMemoryLimit = uintmax_t(1) << 60;

// None stands for no limit and loses to any number: none and 5 give 5, 7 and 5 give 5, and two
// nones give none.
std::optional<uintmax_t> smaller(std::optional<uintmax_t> a, std::optional<uintmax_t> b) {
    if(!a || !b) {
        return a ? a : b;
    }
    return std::min(*a, *b);
}

// The number that is the first line of a limit file; none for "max", anything
// else, 0, v1's no limit or a file that cannot be read.
std::optional<uintmax_t> readMemoryLimit(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if(!std::getline(in, text)) {
        return std::nullopt;
    }
    uintmax_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars skips no spaces and reports overflow as an error, and the test of stop below
    // refuses trailing text. So "1073741824" is taken, while "max" and "512 kB" are not.
    auto [stop, error] = std::from_chars(text.data(), end, value);
    if(error != std::errc() || stop != end || value == 0 || value >= NoMemoryLimit) {
        return std::nullopt;
    }
    return value;
}

// The smallest limit in the named file of the cgroup's folder under the mount
// and of each folder above it up to the mount. None for a path that is not
// absolute or leaves the mount (a cgroup outside this namespace's root).
std::optional<uintmax_t> smallestLimitOnPath(const std::filesystem::path& mount, const std::string& cgroup,
    const char* fileName) {
    std::filesystem::path path(cgroup);
    if(!path.is_absolute()) {
        return std::nullopt;
    }
    std::filesystem::path folder = mount;
    // A limit on a parent also binds the groups below it, so each level counts. For /a/b under /m
    // the folders read are /m, /m/a and /m/a/b; a missing file gives none and does not end the
    // walk.
    std::optional<uintmax_t> smallest = readMemoryLimit(folder / fileName);
    for(const std::filesystem::path& part : path.relative_path()) {
        if(part == "..") {
            return std::nullopt;
        }
        if(part.empty() || part == ".") {
            continue;
        }
        folder /= part;
        smallest = smaller(smallest, readMemoryLimit(folder / fileName));
    }
    return smallest;
}

}

std::optional<uintmax_t> cgroupMemoryLimit(const std::filesystem::path& processCgroups,
    const std::filesystem::path& cgroupMount) {
    std::ifstream in(processCgroups);
    std::optional<uintmax_t> smallest;
    std::string line;
    // Each line is hierarchy-id:controllers:path.
    while(std::getline(in, line)) {
        size_t first = line.find(':');
        // The test for npos is needed because npos + 1 wraps to 0 and would search from the start
        // again. Only the first two colons split the line, so the path may hold more.
        size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if(second == std::string::npos) {
            continue;
        }
        // The added commas make the search below match a whole name wherever it stands:
        // "4:cpu,memory:/a" gives ",cpu,memory,".
        std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        std::string cgroup = line.substr(second + 1);
        // The v2 entry has id 0 and no controllers. Lines of both kinds can occur together, and
        // the smallest limit of all is kept.
        if(line.starts_with("0::")) {
            smallest = smaller(smallest, smallestLimitOnPath(cgroupMount, cgroup, "memory.max"));
        } else if(controllers.find(",memory,") != std::string::npos) {
            smallest = smaller(smallest, smallestLimitOnPath(cgroupMount / "memory", cgroup, "memory.limit_in_bytes"));
        }
    }
    return smallest;
}

std::optional<uintmax_t> physicalMemory() {
    std::optional<uintmax_t> limit = cgroupMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup");
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if(pages <= 0 || pageSize <= 0) {
        return limit;
    }
    // The casts come before the product, which could overflow a 32-bit long: 4194304 pages of 4096
    // bytes are 16 GiB.
    return smaller(limit, (uintmax_t)pages * (uintmax_t)pageSize);
}

std::optional<std::chrono::nanoseconds> processorTime(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if(!std::getline(in, stat)) {
        return std::nullopt;
    }
    // The name in parentheses may hold anything; utime and stime are the
    // 14th and 15th fields, the 12th and 13th after it.
    size_t nameEnd = stat.rfind(')');
    if(nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string skipped;
    // The text after the name starts at field 3, so this drops fields 3 to 13 and leaves the
    // stream at field 14.
    for(int field = 3; field < 14 && fields >> skipped; ++field) {
    }
    unsigned long long user = 0;
    unsigned long long kernel = 0;
    long ticksPerSecond = sysconf(_SC_CLK_TCK);
    if(!(fields >> user >> kernel) || ticksPerSecond <= 0) {
        return std::nullopt;
    }
    // At 100 ticks per second one tick is 10000000 ns, so 150 user and 50 kernel ticks give 2
    // seconds.
    return std::chrono::nanoseconds((long long)((user + kernel) * (1000000000ULL / (unsigned long long)ticksPerSecond)));
}

std::optional<std::string> getEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if(value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void unsetEnvironmentVariable(const std::string& name) {
    unsetenv(name.c_str());
}

std::optional<std::string> takeEnvironmentVariable(const std::string& name) {
    // Copied first, because the clearing below wipes the text that getenv points to.
    std::optional<std::string> value = getEnvironmentVariable(name);
    const std::string prefix = name + "=";
    std::vector<char*> entries;
    // The list is walked directly because it may hold a name twice and getenv finds only the
    // first. The pointers are gathered before unsetenv takes them off the list.
    for(char** var = environ; var != nullptr && *var != nullptr; ++var) {
        if(std::strncmp(*var, prefix.c_str(), prefix.size()) == 0) {
            entries.push_back(*var);
        }
    }
    unsetenv(name.c_str());
    // The entries' memory outlives their removal; it is cleared, not freed.
    for(char* entry : entries) {
        char* text = entry + prefix.size();
        // Unlike memset, explicit_bzero is not optimized away when the memory is not read again.
        explicit_bzero(text, std::strlen(text));
    }
    return value;
}

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string lastErrorText() {
    // Saved at once, since later calls may change errno.
    int err = errno;
    if(err == 0) {
        return "Unknown error";
    }
    char buf[256];
    // This is the GNU form, which may return a fixed string and leave buf unused, so only the
    // returned pointer is read.
    const char* text = strerror_r(err, buf, sizeof(buf));
    return text != nullptr && *text != '\0' ? std::string(text) : std::string("Unknown error");
}

bool lastErrorIsAlreadyExists() {
    return errno == EEXIST;
}

std::optional<std::filesystem::path> userConfigPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if(configHome != nullptr && configHome[0] == '/') {
        return std::filesystem::path(configHome);
    }
    const char* home = std::getenv("HOME");
    if(home == nullptr || *home == '\0') {
        // The entry lies in storage that the C library reuses; the home folder is copied into a
        // path before returning.
        const passwd* entry = getpwuid(getuid());
        home = entry != nullptr ? entry->pw_dir : nullptr;
    }
    if(home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / ".config";
}

std::optional<FileAttributes> getFileAttributes(const std::filesystem::path& path) {
    struct stat info;
    if(stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return FileAttributes{S_ISDIR(info.st_mode)};
}

bool moveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    return rename(from.c_str(), to.c_str()) == 0;
}

std::filesystem::path executableDirectory() {
    std::error_code error;
    // With the error argument a failure gives an empty path instead of an exception, and the
    // parent of an empty path is empty.
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

void* loadLibrary(const std::filesystem::path& path) {
    // RTLD_NOW makes an unresolved symbol fail here rather than at its first use; RTLD_LOCAL keeps
    // the library's symbols out of the lookups of libraries loaded later.
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* getLibrarySymbol(void* library, const char* name) {
    // Clears an older error, so that libraryErrorText reports this lookup.
    dlerror();
    return dlsym(library, name);
}

bool freeLibrary(void* library) {
    return dlclose(library) == 0;
}

std::string libraryErrorText() {
    // dlerror also clears the message, so a second call in a row gives "Unknown error".
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

void giveLargeAllocationsBack() {
    // Setting the threshold by hand also switches off glibc's own adjustment of it.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void writeToStandardError(const std::string& text) {
    const char* data = text.data();
    size_t left = text.size();
    while(left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if(written <= 0) {
            return;
        }
        // A write may take only part: when 4 of 10 bytes are taken, the next round starts at the
        // fifth with 6 left.
        data += written;
        left -= (size_t)written;
    }
}

}
