// What the cgroup v2 memory limits leave the process, read from a tree of files the test lays
// out as the kernel does: the membership file and, below the root, each cgroup's folder.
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
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

std::string mib(std::uint64_t n) {
    return std::to_string(n * MIB) + "\n";
}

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
    {"VersionOneOnly",
     "4:memory:/svc\n",
     {{"svc/memory.max", mib(6)}, {"svc/memory.current", mib(1)}},
     UINT64_MAX},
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
    EXPECT_EQ(Cgroup_Memory_Left(membership.c_str(), root.c_str()), c.left);
    std::filesystem::remove_all(top);
}

INSTANTIATE_TEST_SUITE_P(Trees, Cgroup_Memory, ::testing::ValuesIn(CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
