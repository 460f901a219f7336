// The DevTools pipe client on a pipe of the test's own, standing in for
// Chromium's end: what a huge message costs is given back once it is read,
// and a reply read with its long strings emptied never holds them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chromium/devtools_client.hpp"
#include "engine_test_support.hpp"

namespace enginetest {
namespace {

// This process's resident memory in MiB.
double residentMiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while(std::getline(status, line)) {
        if(line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

// Writes the whole text to the descriptor.
void writeAll(int descriptor, const std::string& text) {
    for(size_t written = 0; written < text.size();) {
        ssize_t n = write(descriptor, text.data() + written, text.size() - written);
        ASSERT_GT(n, 0);
        written += (size_t)n;
    }
}

// The allocator set as the program sets it: what a test measures then does
// not depend on what earlier tests of the process allocated and freed.
class EngineDevToolsPipe : public ::testing::Test {
protected:
    void SetUp() override { platform::giveLargeAllocationsBack(); }

    // The client on pipes of the test's own; Chromium's end writes to
    // replies_[1] and reads commands_[0].
    std::shared_ptr<engine::DevToolsClient> startClient(engine::DevToolsClient::EventHandler onEvent = nullptr) {
        EXPECT_EQ(pipe2(commands_, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(replies_, O_CLOEXEC), 0);
        client_ = engine::DevToolsClient::start(std::make_unique<platform::PipeEnd>(commands_[1]),
                                                std::make_unique<platform::PipeEnd>(replies_[0]), std::move(onEvent), nullptr);
        return client_;
    }

    // The end of the pipe lets the reader end.
    void TearDown() override {
        if(client_ != nullptr) {
            close(replies_[1]);
            client_->stop();
            close(commands_[0]);
        }
    }

    int commands_[2] = {-1, -1};
    int replies_[2] = {-1, -1};
    std::shared_ptr<engine::DevToolsClient> client_;
};

TEST_F(EngineDevToolsPipe, AHugeMessageLeavesNoHugeBufferBehind) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine; this measures the real allocator";
#endif
    std::vector<std::string> events;
    startClient([&](const std::string& method, const engine::Json&, const std::string&) { events.push_back(method); });
    const size_t hugeBytes = 48 << 20;
    double before = residentMiB();
    std::thread chromium([&]() {
        writeAll(replies_[1], "{\"method\":\"Test.huge\",\"params\":{\"text\":\"" + std::string(hugeBytes, 'x') + "\"}}");
        writeAll(replies_[1], std::string(1, '\0') + "{\"method\":\"Test.small\",\"params\":{}}" + std::string(1, '\0'));
    });
    EXPECT_TRUE(runUntil([&]() { return events.size() == 2; }, 120));
    // The reader reads on, so the writer ends in any case.
    chromium.join();
    EXPECT_EQ(events, (std::vector<std::string>{"Test.huge", "Test.small"}));
    EXPECT_LT(residentMiB(), before + 24) << "MiB resident after the huge message, against " << before << " before";
}

// A reply whose long strings are emptied keeps none of them while it is read,
// whatever its escapes, and keeps its short strings whole.
TEST_F(EngineDevToolsPipe, AReplyReadWithShortStringsNeverHoldsItsLongOnes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine; this measures the real allocator";
#endif
    std::shared_ptr<engine::DevToolsClient> client = startClient();
    std::optional<engine::Json> result;
    client->send("Test.ask", engine::Json::object(), "", [&](const engine::Json& r, const std::string&) { result = r; }, 8);
    const size_t hugeBytes = 48 << 20;
    double before = residentMiB();
    double whileRead = 0;
    std::thread chromium([&]() {
        // The first command has the id 1.
        writeAll(replies_[1], "{\"id\":1,\"result\":{\"long\":\"\\\"" + std::string(hugeBytes, 'x'));
        // All but what the pipe holds has been read.
        whileRead = residentMiB();
        writeAll(replies_[1], "\\\"\",\"escaped\":\"a\\\"b\\u00e9\",\"long2\":\"" + std::string(100, 'y') +
                                 "\",\"short\":\"12345678\"}}" + std::string(1, '\0'));
    });
    EXPECT_TRUE(runUntil([&]() { return result.has_value(); }, 120));
    chromium.join();
    EXPECT_LT(whileRead, before + 24) << "MiB resident while the long string was read, against " << before << " before";
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, engine::Json({{"long", ""}, {"escaped", "a\"b\xC3\xA9"}, {"long2", ""}, {"short", "12345678"}}));
}

// Chromium never answers the commands of a page whose target has gone, nor
// a question to a renderer that a new document replaced (measured): the
// first fail once the session has gone, the second are forgotten, and
// neither is owed any more, so that Chromium does not count as silent for them.
TEST_F(EngineDevToolsPipe, CommandsOfAGoneSessionFailAndForgottenOnesAreOwedNoMore) {
    std::shared_ptr<engine::DevToolsClient> client = startClient();
    std::vector<std::string> answered;
    auto record = [&](const std::string& name) {
        return [&answered, name](const engine::Json&, const std::string& error) { answered.push_back(name + ": " + error); };
    };
    client->send("Input.dispatchDragEvent", engine::Json::object(), "gone", record("question"));
    client->send("Runtime.evaluate", engine::Json::object(), "gone", record("evaluate"));
    client->send("Input.dispatchDragEvent", engine::Json::object(), "kept", record("kept"));
    client->forget("gone", "Input.dispatchDragEvent");
    ASSERT_TRUE(client->oldestOwed());
    EXPECT_EQ(client->oldestOwed()->method, "Runtime.evaluate");
    client->sessionGone("gone");
    ASSERT_TRUE(runUntil([&]() { return !answered.empty(); }, 10));
    idle(200);
    EXPECT_EQ(answered, std::vector<std::string>{"evaluate: Runtime.evaluate: the page has gone"});
    ASSERT_TRUE(client->oldestOwed());
    EXPECT_EQ(client->oldestOwed()->method, "Input.dispatchDragEvent") << "the other session's command is no longer owed";
}

}
}
