// A death test's child ends without cleaning up, so whatever it made in the
// temporary folder would stay. Each test of a "...DeathTest" suite therefore
// runs with $TMPDIR pointing at a fresh folder under the one given, which is
// removed with all it holds once the test has ended; the children inherit it.
// Linked into every test program that has death tests; registers itself.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

bool isDeathTest(const testing::TestInfo& test) {
    std::string suite = test.test_suite_name();
    const std::string suffix = "DeathTest";
    return suite.size() >= suffix.size() && suite.compare(suite.size() - suffix.size(), suffix.size(), suffix) == 0;
}

class DeathTestFolders : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& test) override {
        if(!isDeathTest(test)) {
            return;
        }
        const char* given = getenv("TMPDIR");
        given_ = given != nullptr ? std::optional<std::string>(given) : std::nullopt;
        std::string pattern = (std::filesystem::temp_directory_path() / "death-test-XXXXXX").string();
        if(mkdtemp(pattern.data()) == nullptr) {
            return;
        }
        folder_ = pattern;
        setenv("TMPDIR", folder_.c_str(), 1);
    }

    void OnTestEnd(const testing::TestInfo&) override {
        if(folder_.empty()) {
            return;
        }
        if(given_) {
            setenv("TMPDIR", given_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }

    std::optional<std::string> given_;
    std::filesystem::path folder_;
};

[[maybe_unused]] const bool registered = []() {
    testing::UnitTest::GetInstance()->listeners().Append(new DeathTestFolders());
    return true;
}();

}
