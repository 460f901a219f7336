#include "temp_dir.hpp"

#include "common.hpp"
#include "platform.hpp"

namespace {

const char nameAlphabet[] = "abcdefghijklmnopqrstuvABCDEFGHIJKLMNOPQRSTUV0123456789";

}

TempDir::TempDir() {
    std::filesystem::path base = platform::temporaryPath();
    REQUIRE(!base.empty());
    std::mt19937 rng = seededRandomEngine();
    std::uniform_int_distribution<int> dist(0, (int)sizeof(nameAlphabet) - 2);
    std::string name = "wandelcrofttmp_";
    for(int i = 0; i < 16; ++i) {
        name.push_back(nameAlphabet[dist(rng)]);
    }
    path_ = base / name;
    REQUIRE(platform::createPrivateDirectory(path_));
}

TempDir::~TempDir() {
    if(!platform::removeDirectory(path_)) {
        WARNING_LOG("Deleting temporary directory ", path_, " failed");
    }
}

const std::filesystem::path& TempDir::path() const {
    return path_;
}
