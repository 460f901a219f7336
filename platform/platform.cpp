#include "platform.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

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

bool removeDirectory(const std::filesystem::path& path) {
    return rmdir(path.c_str()) == 0;
}

bool deleteFile(const std::filesystem::path& path) {
    return unlink(path.c_str()) == 0;
}

std::optional<std::string> getEnvironmentVariable(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if(value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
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

}
