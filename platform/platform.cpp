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

#include <vector>

extern char** environ;

namespace platform {

std::filesystem::path temporaryPath() {
    const char* dir = std::getenv("TMPDIR");
    if(dir != nullptr && *dir != '\0') {
        return std::filesystem::path(dir);
    }
    return std::filesystem::path("/tmp");
}

bool createPrivateDirectory(const std::filesystem::path& path) {
    return mkdir(path.c_str(), 0700) == 0;
}

namespace {

const char TemporaryFolderSymbols[] = "abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789";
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
    if((base / name).string().size() > longestPath) {
        base = "/tmp";
    }
    return createPrivateFolderIn(base, name);
}

bool removeDirectory(const std::filesystem::path& path) {
    return rmdir(path.c_str()) == 0;
}

bool deleteFile(const std::filesystem::path& path) {
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::optional<uintmax_t> freeSpace(const std::filesystem::path& path) {
    struct statvfs fileSystem;
    if(statvfs(path.c_str(), &fileSystem) != 0) {
        return std::nullopt;
    }
    return (uintmax_t)fileSystem.f_bavail * fileSystem.f_frsize;
}

std::optional<uintmax_t> physicalMemory() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    if(pages <= 0 || pageSize <= 0) {
        return std::nullopt;
    }
    return (uintmax_t)pages * (uintmax_t)pageSize;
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
    std::optional<std::string> value = getEnvironmentVariable(name);
    const std::string prefix = name + "=";
    std::vector<char*> entries;
    for(char** var = environ; var != nullptr && *var != nullptr; ++var) {
        if(std::strncmp(*var, prefix.c_str(), prefix.size()) == 0) {
            entries.push_back(*var);
        }
    }
    unsetenv(name.c_str());
    // The entries' memory outlives their removal; it is cleared, not freed.
    for(char* entry : entries) {
        char* text = entry + prefix.size();
        explicit_bzero(text, std::strlen(text));
    }
    return value;
}

bool setEnvironmentVariable(const std::string& name, const std::string& value) {
    return setenv(name.c_str(), value.c_str(), 1) == 0;
}

std::string lastErrorText() {
    int err = errno;
    if(err == 0) {
        return "Unknown error";
    }
    char buf[256];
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
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

void* loadLibrary(const std::filesystem::path& path) {
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

void* getLibrarySymbol(void* library, const char* name) {
    dlerror();
    return dlsym(library, name);
}

bool freeLibrary(void* library) {
    return dlclose(library) == 0;
}

std::string libraryErrorText() {
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("Unknown error");
}

void giveLargeAllocationsBack() {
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
        data += written;
        left -= (size_t)written;
    }
}

}
