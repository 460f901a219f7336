/*
 * Checks that a temporary folder gets a random private name, disappears with its owner, and stays
 * with a warning when it is not empty. The fixture points TMPDIR at a folder named after the
 * running test.
 */
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "environment_guard.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A private scratch folder for one test, as the temporary path.
class TempDirTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so base_ is computed from the temporary path
    // before TMPDIR is changed to it.
    TempDirTest()
        : base_(fs::temp_directory_path() / ("wandelcroft_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))),
          tmpdir_("TMPDIR", base_.string())
    {
        // Clears what an interrupted earlier run may have left under the same name.
        fs::remove_all(base_);
        fs::create_directory(base_);
    }

    ~TempDirTest() override { fs::remove_all(base_); }

    fs::path base_;
    EnvironmentGuard tmpdir_;
};

TEST_F(TempDirTest, FoldersGetFreshRandomNamesUnderTheTemporaryPath) {
    auto first = std::make_shared<TempDir>();
    auto second = std::make_shared<TempDir>();
    const std::regex form("wandelcrofttmp_[a-vA-V0-9]{16}");
    for(const auto& dir : {first, second}) {
        EXPECT_EQ(dir->path().parent_path(), base_);
        EXPECT_TRUE(std::regex_match(dir->path().filename().string(), form)) << dir->path();
        EXPECT_TRUE(fs::is_directory(dir->path()));
        // The mask drops bits outside the permission set; only the owner may read, write and
        // enter.
        EXPECT_EQ(fs::status(dir->path()).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    EXPECT_NE(first->path(), second->path());
}

TEST_F(TempDirTest, FolderIsRemovedWithItsOwner) {
    fs::path path;
    {
        TempDir dir;
        path = dir.path();
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(TempDirTest, FolderThatStillHoldsAFileStaysAndIsReported) {
    fs::path path;
    testing::internal::CaptureStderr();
    {
        TempDir dir;
        path = dir.path();
        // The unnamed stream closes at the end of this statement, so the file exists before dir is
        // destroyed.
        std::ofstream(path / "left") << "x";
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(path / "left"));
    EXPECT_TRUE(std::regex_match(log, std::regex("WARNING @ .*temp_dir\\.cpp:[0-9]+ -- Deleting temporary directory " + path.string() + " failed\n")));
}

}
