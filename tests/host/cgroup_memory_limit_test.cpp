// The container's memory limit, read from cgroup files laid out in a
// temporary folder as /proc/self/cgroup and /sys/fs/cgroup would hold them.

#include "platform.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// The conversion comes before the shift so that multiples such as 2 * GiB are computed in the wide
// type; that one is 2147483648, as written in the files below.
constexpr uintmax_t GiB = uintmax_t(1) << 30;

// One layout of files and the limit that must be read from it.
struct LimitCase {
    const char* name;
    // Paths under the folder: "cgroup" stands for /proc/self/cgroup, "fs/" for /sys/fs/cgroup/.
    std::map<std::string, std::string> files;
    // Empty when no usable limit is found, which is not the same as a limit of zero.
    std::optional<uintmax_t> limit;
};

// Gives each case a new folder. The function under test takes both paths as arguments, so the
// cgroups of the machine running the test play no part.
class CgroupMemoryLimit : public ::testing::TestWithParam<LimitCase> {
protected:
    void SetUp() override {
        folder_ = platform::createPrivateTemporaryFolder("cgroup_test_");
        ASSERT_FALSE(folder_.empty());
    }
    void TearDown() override {
        // TearDown also runs when the assertion in SetUp has failed, and then there is no folder
        // to remove.
        if(!folder_.empty()) {
            fs::remove_all(folder_);
        }
    }

    fs::path folder_;
};

TEST_P(CgroupMemoryLimit, IsTheSmallestOnThePathOrNone) {
    for(const auto& [path, text] : GetParam().files) {
        fs::create_directories((folder_ / path).parent_path());
        // The stream is a temporary, so it is closed and its text written out by the end of this
        // statement, before the limit is read.
        std::ofstream(folder_ / path) << text;
    }
    EXPECT_EQ(platform::cgroupMemoryLimit(folder_ / "cgroup", folder_ / "fs"), GetParam().limit);
}

// The value cgroup v1 shows when no limit is set, 2^63 - 4096. It is a valid number, so it has to
// be recognised as no limit and not returned as one.
const std::string V1NoLimit = "9223372036854771712\n";

// Limits count along the whole path: with 1 GiB on user.slice and "max" on app, the answer is 1
// GiB. With both versions present the smaller wins, 2 GiB in v2 over 3 GiB in v1. Text that is no
// plain number, an empty file and zero are skipped. A path that leaves the root through ".." and
// malformed cgroup lines give no limit, even though memory.max exists at the root. The function at
// the end turns the name field into the test's name, so names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, CgroupMemoryLimit, ::testing::Values(
    LimitCase{"V2Limit", {{"cgroup", "0::/user.slice/app\n"}, {"fs/user.slice/app/memory.max", "2147483648\n"}}, 2 * GiB},
    LimitCase{"V2Max", {{"cgroup", "0::/user.slice/app\n"}, {"fs/user.slice/app/memory.max", "max\n"}}, std::nullopt},
    LimitCase{"V2LimitOnAParent", {{"cgroup", "0::/user.slice/app\n"},
        {"fs/user.slice/memory.max", "1073741824\n"}, {"fs/user.slice/app/memory.max", "max\n"}}, GiB},
    LimitCase{"V2ChildSmallerThanParent", {{"cgroup", "0::/user.slice/app\n"},
        {"fs/user.slice/memory.max", "4294967296\n"}, {"fs/user.slice/app/memory.max", "1073741824\n"}}, GiB},
    LimitCase{"V2LimitAtTheMountRoot", {{"cgroup", "0::/\n"}, {"fs/memory.max", "2147483648\n"}}, 2 * GiB},
    LimitCase{"V2OutsideTheNamespaceRoot", {{"cgroup", "0::/../other\n"}, {"fs/memory.max", "2147483648\n"}}, std::nullopt},
    LimitCase{"V1Limit", {{"cgroup", "5:cpuset:/\n4:memory:/docker/abc\n0::/\n"},
        {"fs/memory/memory.limit_in_bytes", V1NoLimit}, {"fs/memory/docker/abc/memory.limit_in_bytes", "2147483648\n"}}, 2 * GiB},
    LimitCase{"V1AmongOtherControllers", {{"cgroup", "4:cpu,memory:/job\n"},
        {"fs/memory/job/memory.limit_in_bytes", "1073741824\n"}}, GiB},
    LimitCase{"V1NoLimit", {{"cgroup", "4:memory:/docker/abc\n"},
        {"fs/memory/memory.limit_in_bytes", V1NoLimit}, {"fs/memory/docker/abc/memory.limit_in_bytes", V1NoLimit}}, std::nullopt},
    LimitCase{"V1AndV2TheSmaller", {{"cgroup", "4:memory:/a\n0::/b\n"},
        {"fs/memory/a/memory.limit_in_bytes", "3221225472\n"}, {"fs/b/memory.max", "2147483648\n"}}, 2 * GiB},
    LimitCase{"NoCgroupFile", {{"fs/memory.max", "2147483648\n"}}, std::nullopt},
    LimitCase{"NoLimitFiles", {{"cgroup", "4:memory:/a\n0::/b\n"}}, std::nullopt},
    LimitCase{"GarbageLimits", {{"cgroup", "4:memory:/a\n0::/b\n"},
        {"fs/memory/a/memory.limit_in_bytes", "lots\n"}, {"fs/b/memory.max", "12abc\n"}, {"fs/memory.max", "-5\n"}}, std::nullopt},
    LimitCase{"EmptyAndZeroLimits", {{"cgroup", "0::/b\n"}, {"fs/b/memory.max", ""}, {"fs/memory.max", "0\n"}}, std::nullopt},
    LimitCase{"GarbageCgroupFile", {{"cgroup", "nonsense\n0:memory\n::\n0::b\n"}, {"fs/memory.max", "2147483648\n"}}, std::nullopt}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Runs against the real system, so the expected value is worked out here: with 16 GiB in the
// machine and a limit of 2 GiB it is 2 GiB, and without a limit it is 16 GiB.
TEST(PhysicalMemory, IsTheMachinesOrThisProcesssCgroupLimitWhicheverIsSmaller) {
    // Both factors are widened first, so the product cannot overflow where long has 32 bits.
    const uintmax_t machine = (uintmax_t)sysconf(_SC_PHYS_PAGES) * (uintmax_t)sysconf(_SC_PAGESIZE);
    const std::optional<uintmax_t> limit = platform::cgroupMemoryLimit("/proc/self/cgroup", "/sys/fs/cgroup");
    EXPECT_EQ(platform::physicalMemory(), limit ? std::min(*limit, machine) : machine);
}

}
