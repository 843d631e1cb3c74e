// What the cgroup memory limits leave the process, read from a tree of files the test lays out as
// the kernel does: the membership file, the mounts file and, below the v2 root and a v1 mount
// point, each cgroup's folder.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "osl004_apos.hpp"

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

struct File {
    std::string path; // below the root
    std::string text;
};

struct Case {
    const char *name;
    const char *membership; // nullptr: no membership file
    std::vector<File> files;
    std::uint64_t left;
    std::string mounts = {}; // the mounts file, @ROOT@ standing for the v2 root; empty: none
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::string mib(std::uint64_t n) {
    return std::to_string(n * MIB) + "\n";
}

// The mounts file of a system with the v2 hierarchy at /sys/fs/cgroup and a v1 memory hierarchy
// at `point` (its root in the hierarchy `root`, its super options `options`).
std::string mounts(const char *point, const char *root = "/", const char *options = "rw,memory") {
    return std::string("22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                       "25 1 0:22 / /sys/fs/cgroup rw shared:9 - cgroup2 cgroup2 rw\n"
                       "31 25 0:27 ") +
           root + " " + point + " rw,nosuid,nodev,noexec shared:13 - cgroup cgroup " + options +
           "\n";
}

// A mounts file longer than one read: many other mounts first.
std::string long_mounts(const char *point) {
    std::string text;
    for (int i = 0; i < 400; ++i) {
        text += std::to_string(100 + i) + " 1 0:99 / /srv/volume" + std::to_string(i) +
                " rw,relatime shared:1 - ext4 /dev/sda" + std::to_string(i) + " rw\n";
    }
    return text + mounts(point);
}

// The figure that a v1 cgroup without a limit shows.
constexpr std::uint64_t V1_NO_LIMIT = 9223372036854771712ULL;

const Case CASES[] = {
    {"OwnLimit",
     "0::/system.slice/drovane.service\n",
     {{"system.slice/drovane.service/memory.max", mib(6)},
      {"system.slice/drovane.service/memory.current", mib(2)}},
     4 * MIB},
    {"NoLimit",
     "0::/system.slice/drovane.service\n",
     {{"system.slice/drovane.service/memory.max", "max\n"},
      {"system.slice/drovane.service/memory.current", mib(2)}},
     UINT64_MAX},
    // A slice above the service may leave less than the service's own limit.
    {"TighterAbove",
     "0::/a/b\n",
     {{"a/memory.max", mib(8)},
      {"a/memory.current", mib(7)},
      {"a/b/memory.max", mib(6)},
      {"a/b/memory.current", mib(2)}},
     1 * MIB},
    {"LooserAbove",
     "0::/a/b\n",
     {{"a/memory.max", mib(100)},
      {"a/memory.current", mib(7)},
      {"a/b/memory.max", mib(6)},
      {"a/b/memory.current", mib(2)}},
     4 * MIB},
    // The root of a cgroup namespace (a container) has limits of its own.
    {"NamespaceRoot", "0::/\n", {{"memory.max", mib(10)}, {"memory.current", mib(1)}}, 9 * MIB},
    {"AtTheLimit", "0::/svc\n", {{"svc/memory.max", mib(6)}, {"svc/memory.current", mib(7)}}, 0},
    // A hybrid system lists the v1 hierarchies first; only the unified one counts.
    {"HybridLines",
     "12:memory:/svc\n1:name=systemd:/svc\n0::/svc\n",
     {{"svc/memory.max", mib(6)}, {"svc/memory.current", mib(1)}},
     5 * MIB},
    {"VersionOneWithoutItsMount",
     "4:memory:/svc\n",
     {{"svc/memory.max", mib(6)}, {"svc/memory.current", mib(1)}},
     UINT64_MAX},
    {"VersionOneOwnLimit",
     "4:memory:/svc\n",
     {{"memory/svc/memory.limit_in_bytes", mib(6)}, {"memory/svc/memory.usage_in_bytes", mib(2)}},
     4 * MIB,
     mounts("@ROOT@/memory")},
    {"VersionOneTighterAbove",
     "7:pids:/a/b\n4:memory:/a/b\n",
     {{"memory/a/memory.limit_in_bytes", mib(8)},
      {"memory/a/memory.usage_in_bytes", mib(7)},
      {"memory/a/b/memory.limit_in_bytes", mib(6)},
      {"memory/a/b/memory.usage_in_bytes", mib(2)}},
     1 * MIB,
     mounts("@ROOT@/memory")},
    {"VersionOneWithoutLimit",
     "4:memory:/svc\n",
     {{"memory/svc/memory.limit_in_bytes", std::to_string(V1_NO_LIMIT) + "\n"},
      {"memory/svc/memory.usage_in_bytes", mib(2)}},
     V1_NO_LIMIT - 2 * MIB,
     mounts("@ROOT@/memory")},
    {"VersionOneSharedHierarchy",
     "5:cpu,memory,cpuacct:/svc\n",
     {{"cm/svc/memory.limit_in_bytes", mib(6)}, {"cm/svc/memory.usage_in_bytes", mib(1)}},
     5 * MIB,
     mounts("@ROOT@/cm", "/", "rw,cpu,memory,cpuacct")},
    // Only another controller's hierarchy is mounted: nothing to read.
    {"VersionOneMemoryNotMounted",
     "4:memory:/svc\n",
     {{"memory/svc/memory.limit_in_bytes", mib(6)}, {"memory/svc/memory.usage_in_bytes", mib(1)}},
     UINT64_MAX,
     mounts("@ROOT@/memory", "/", "rw,memsw,cpu")},
    // A container sees a folder of the hierarchy mounted as its top.
    {"VersionOneMountOfAFolder",
     "4:memory:/lxc/c1/svc\n",
     {{"memory/memory.limit_in_bytes", mib(10)},
      {"memory/memory.usage_in_bytes", mib(1)},
      {"memory/svc/memory.limit_in_bytes", mib(20)},
      {"memory/svc/memory.usage_in_bytes", mib(1)}},
     9 * MIB,
     mounts("@ROOT@/memory", "/lxc/c1")},
    {"VersionOnePathOutsideTheMount",
     "4:memory:/lxc/c2/svc\n",
     {{"memory/svc/memory.limit_in_bytes", mib(6)}, {"memory/svc/memory.usage_in_bytes", mib(1)}},
     UINT64_MAX,
     mounts("@ROOT@/memory", "/lxc/c1")},
    {"VersionOneMountPointWithABlank",
     "4:memory:/svc\n",
     {{"mem ory/svc/memory.limit_in_bytes", mib(6)}, {"mem ory/svc/memory.usage_in_bytes", mib(3)}},
     3 * MIB,
     mounts("@ROOT@/mem\\040ory")},
    {"VersionOneLongMountsFile",
     "4:memory:/svc\n",
     {{"memory/svc/memory.limit_in_bytes", mib(6)}, {"memory/svc/memory.usage_in_bytes", mib(2)}},
     4 * MIB,
     long_mounts("@ROOT@/memory")},
    // Both hierarchies hold limits (a hybrid system): the one that leaves less wins.
    {"BothVersionsTheLeastWins",
     "4:memory:/svc\n0::/svc\n",
     {{"svc/memory.max", mib(6)},
      {"svc/memory.current", mib(1)},
      {"memory/svc/memory.limit_in_bytes", mib(6)},
      {"memory/svc/memory.usage_in_bytes", mib(4)}},
     2 * MIB,
     mounts("@ROOT@/memory")},
    {"NoMemoryController", "0::/svc\n", {{"svc/cgroup.procs", "1\n"}}, UINT64_MAX},
    {"NoMembershipFile", nullptr, {{"svc/memory.max", mib(6)}}, UINT64_MAX},
    {"PathLeavesTheRoot",
     "0::/../svc\n",
     {{"svc/memory.max", mib(6)}, {"svc/memory.current", mib(1)}},
     UINT64_MAX},
    {"NotANumber",
     "0::/svc\n",
     {{"svc/memory.max", "six\n"}, {"svc/memory.current", mib(1)}},
     UINT64_MAX},
};

class Cgroup_Memory : public ::testing::TestWithParam<Case> {};

TEST_P(Cgroup_Memory, IsTheLeastThatAnyLimitLeaves) {
    const Case &c = GetParam();
    const auto top = std::filesystem::temp_directory_path() /
                     ("drv-cgroup-" + std::to_string(getpid()) + "-" + c.name);
    std::filesystem::remove_all(top);
    const auto root = top / "cgroup";
    std::filesystem::create_directories(root);
    for (const File &f : c.files) {
        std::filesystem::create_directories((root / f.path).parent_path());
        std::ofstream(root / f.path) << f.text;
    }
    const auto membership = top / "membership";
    if (c.membership != nullptr) {
        std::ofstream(membership) << c.membership;
    }
    const auto mountsFile = top / "mountinfo";
    if (!c.mounts.empty()) {
        std::string text = c.mounts;
        for (auto at = text.find("@ROOT@"); at != std::string::npos; at = text.find("@ROOT@")) {
            text.replace(at, 6, root.string());
        }
        std::ofstream(mountsFile) << text;
    }
    EXPECT_EQ(Cgroup_Memory_Left(membership.c_str(), root.c_str(), mountsFile.c_str()), c.left);
    std::filesystem::remove_all(top);
}

INSTANTIATE_TEST_SUITE_P(Trees, Cgroup_Memory, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
