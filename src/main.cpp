#include <memory>

#include "config.hpp"

int main(int argc, char** argv) {
    std::shared_ptr<Config> config = Config::readUTF8(argc, argv);
    return config ? 0 : 1;
}
