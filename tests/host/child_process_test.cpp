// A child process starts with its standard descriptors and its pipes only,
// whatever else this process has open.

#include "platform.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

std::set<int> descriptorsOf(int pid) {
    std::set<int> descriptors;
    for(const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.insert(std::stoi(entry.path().filename().string()));
    }
    return descriptors;
}

TEST(ChildProcess, InheritsNoDescriptorButItsStandardOnesAndItsPipes) {
    // As a library would open them: neither is close-on-exec.
    int socketDescriptor = socket(AF_INET, SOCK_STREAM, 0);
    int fileDescriptor = open("/dev/null", O_RDONLY);
    ASSERT_GE(socketDescriptor, 0);
    ASSERT_GE(fileDescriptor, 0);

    platform::ChildLaunch launch;
    // Once its own code runs (before, its loader may hold a library open),
    // it says so on its pipe, then waits until its standard input ends. Its
    // output moves to the pipe for good: redirecting echo alone would keep a
    // saved copy of descriptor 1 open while it writes.
    launch.arguments = {"/bin/sh", "-c", "exec >&4; echo started; read -r line"};
    launch.environment = platform::environmentEntries();
    launch.pipes = {{0, true}, {4, false}};
    std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::start(launch);
    ASSERT_NE(child, nullptr) << platform::lastErrorText();
    std::unique_ptr<platform::PipeEnd> fromChild = child->takePipe(4);
    ASSERT_TRUE(fromChild->readable(std::chrono::seconds(30)));
    char said[16] = {};
    ASSERT_GT(fromChild->read(said, sizeof said), 0);

    EXPECT_EQ(descriptorsOf(child->id()), (std::set<int>{0, 1, 2, 4}));

    child->takePipe(0).reset();
    EXPECT_TRUE(child->waitForEnd(std::chrono::seconds(30)));
    close(socketDescriptor);
    close(fileDescriptor);
}

}
