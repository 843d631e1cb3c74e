// The service manager's notifications over a real AF_UNIX datagram socket that the test binds,
// as a service manager does, and the variables that turn them and the watchdog on. Each case
// runs in a process of its own, so each reads the variables it sets once.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "apos/capture_stdout.hpp"
#include "apos/notify_socket.hpp"
#include "osl004_apos_notify.hpp"

namespace {

// Reads the variables as start-up does; every case but one expects that to go through.
void initialise() {
    Initialise_Service_Notification_Status_Type status =
        static_cast<Initialise_Service_Notification_Status_Type>(99);
    Initialise_Service_Notification(&status);
    EXPECT_EQ(status, Initialise_Service_Notification_OK);
}

// The process id keeps test processes that run at the same time from binding the same path.
std::string socket_path() {
    return (std::filesystem::temp_directory_path() /
            ("drv-notify-" + std::to_string(getpid()) + ".sock"))
        .string();
}

// A service manager's socket bound at this case's path and named in NOTIFY_SOCKET; the path is
// removed again at the end of the case.
class Manager_At_Path {
  public:
    Manager_At_Path() : path_(removed(socket_path())), manager_(path_) {
        setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    }
    ~Manager_At_Path() { std::filesystem::remove(path_); }
    Manager_At_Path(const Manager_At_Path &) = delete;
    Manager_At_Path &operator=(const Manager_At_Path &) = delete;
    bool bound() const { return manager_.bound(); }
    Manager_Socket &socket() { return manager_; }

  private:
    static std::string removed(std::string path) {
        std::filesystem::remove(path);
        return path;
    }
    std::string path_;
    Manager_Socket manager_;
};

struct Address_Case {
    const char *name;
    bool abstract;
};

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the object's raw bytes.
void PrintTo(const Address_Case &c, std::ostream *os) {
    *os << c.name;
}

class Notify_Address : public ::testing::TestWithParam<Address_Case> {};

TEST_P(Notify_Address, EachStateIsOneDatagramOfItsBytes) {
    const std::string name =
        GetParam().abstract ? "@drv-notify-" + std::to_string(getpid()) : socket_path();
    if (!GetParam().abstract) {
        std::filesystem::remove(name);
    }
    Manager_Socket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    setenv("NOTIFY_SOCKET", name.c_str(), 1);

    Stdout_Capture out;
    initialise();
    for (const char *state : {"READY=1", "WATCHDOG=1"}) {
        Notify_Service_Status_Type status = static_cast<Notify_Service_Status_Type>(99);
        Notify_Service_Manager(state, &status);
        EXPECT_EQ(status, Notify_Service_OK) << state;
        EXPECT_EQ(manager.receive(), std::optional<std::string>(state));
    }
    EXPECT_TRUE(manager.empty());
    EXPECT_EQ(out.text(), "");
    if (!GetParam().abstract) {
        std::filesystem::remove(name);
    }
}

// The names become part of the test names, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Kinds, Notify_Address,
                         ::testing::Values(Address_Case{"Path", false},
                                           Address_Case{"Abstract", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Nothing is sent and no watchdog is asked for.
void expect_notifications_off() {
    Notify_Service_Status_Type status = Notify_Service_OK;
    Notify_Service_Manager("READY=1", &status);
    EXPECT_EQ(status, Notify_Service_Not_Supervised);
    Time_Type interval{1, 1};
    Get_Service_Watchdog_Interval(&interval);
    EXPECT_EQ(interval.Seconds, 0U);
    EXPECT_EQ(interval.Nanoseconds, 0U);
}

// The sockets this process holds, by descriptor number.
int open_sockets() {
    int count = 0;
    // Each entry is a symbolic link, and a socket's target reads "socket:[inode]". The descriptor
    // opened for this listing refers to a directory, so it does not count.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A link that cannot be read is counted as no socket instead of throwing.
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        count += !ec && target.string().starts_with("socket:") ? 1 : 0;
    }
    return count;
}

TEST(Notify, WithoutNotifySocketNothingIsOpenedSentOrPrinted) {
    unsetenv("NOTIFY_SOCKET");
    setenv("WATCHDOG_USEC", "15000000", 1);
    const int sockets_before = open_sockets();

    Stdout_Capture out;
    initialise();
    expect_notifications_off();
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(open_sockets(), sockets_before);
}

TEST(Notify, WithNotifySocketOneSocketIsOpened) {
    Manager_At_Path manager;
    ASSERT_TRUE(manager.bound());
    const int sockets_before = open_sockets();
    initialise();
    EXPECT_EQ(open_sockets(), sockets_before + 1);
}

// An open-file limit that leaves no descriptor free: the caller is told, with the reason in
// errno, and decides; nothing is printed and nothing is sent.
TEST(Notify, SocketThatCannotBeOpenedIsReportedToTheCaller) {
    Manager_At_Path manager;
    ASSERT_TRUE(manager.bound());
    setenv("WATCHDOG_USEC", "15000000", 1);
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    Stdout_Capture out;
    // A limit at the lowest free number leaves none below it either.
    const int lowest_free = dup(STDIN_FILENO);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    const rlimit tight{static_cast<rlim_t>(lowest_free), limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Initialise_Service_Notification_Status_Type status = Initialise_Service_Notification_OK;
    errno = 0;
    Initialise_Service_Notification(&status);
    const int err = errno;
    setrlimit(RLIMIT_NOFILE, &limit);
    EXPECT_EQ(status, Initialise_Service_Notification_No_Socket);
    EXPECT_EQ(err, EMFILE);
    expect_notifications_off();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(manager.socket().empty());
}

// The size of the address field in bytes, 108 on Linux. sizeof does not evaluate its operand, so
// no object is made.
constexpr std::size_t ADDRESS_ROOM = sizeof(sockaddr_un{}.sun_path);

// `first` followed by `length` - 1 copies of `fill`. Formed in place: prepending to a string
// trips a false -Wrestrict in GCC 12's library at -O3.
std::string address_of(char first, std::size_t length, char fill) {
    // `length` is the total including `first` and must be at least 1, because the first character
    // is overwritten.
    std::string address(length, fill);
    address[0] = first;
    return address;
}

// The address is an owning string because the longest cases are built at run time.
struct Unusable_Case {
    const char *name;
    std::string address;
};

void PrintTo(const Unusable_Case &c, std::ostream *os) {
    *os << '"' << c.address << '"';
}

class Notify_Unusable : public ::testing::TestWithParam<Unusable_Case> {};

TEST_P(Notify_Unusable, IsReportedOnceAndNothingIsSent) {
    setenv("NOTIFY_SOCKET", GetParam().address.c_str(), 1);
    Stdout_Capture out;
    initialise();
    Notify_Service_Status_Type status = Notify_Service_OK;
    Notify_Service_Manager("READY=1", &status);
    EXPECT_EQ(status, Notify_Service_Not_Supervised);
    EXPECT_EQ(out.text(), "NOTIFY_SOCKET is not a usable address - no service notification\n");
}

// The two long cases are one byte over the limit. With a room of 108, a path of 108 characters
// needs 109 bytes with its zero, and an abstract name of 109 characters needs 109 because its '@'
// takes the place of the leading zero.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Notify_Unusable,
    ::testing::Values(Unusable_Case{"Empty", ""}, Unusable_Case{"Relative", "run/notify"},
                      Unusable_Case{"AtAlone", "@"},
                      // A path needs room for its terminating zero; an abstract name has
                      // ADDRESS_ROOM bytes with its leading zero.
                      Unusable_Case{"PathTooLong", address_of('/', ADDRESS_ROOM, 'p')},
                      Unusable_Case{"AbstractTooLong", address_of('@', ADDRESS_ROOM + 1, 'a')}),
    [](const auto &info) { return std::string(info.param.name); });

// A path and its terminating zero fill the address field; so does an abstract name after its
// leading zero.
TEST(Notify, LongestPathFits) {
    std::string path = socket_path();
    path += std::string(ADDRESS_ROOM - 1 - path.size(), 'p');
    std::filesystem::remove(path);
    Manager_Socket manager(path);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    initialise();
    Notify_Service_Status_Type status = Notify_Service_Send_Failed;
    Notify_Service_Manager("READY=1", &status);
    EXPECT_EQ(status, Notify_Service_OK);
    EXPECT_EQ(manager.receive(), std::optional<std::string>("READY=1"));
    std::filesystem::remove(path);
}

TEST(Notify, LongestAbstractNameFits) {
    const std::string abstract = address_of('@', ADDRESS_ROOM, 'a');
    Manager_Socket manager(abstract);
    ASSERT_TRUE(manager.bound());
    setenv("NOTIFY_SOCKET", abstract.c_str(), 1);
    initialise();
    Notify_Service_Status_Type status = Notify_Service_Send_Failed;
    Notify_Service_Manager("WATCHDOG=1", &status);
    EXPECT_EQ(status, Notify_Service_OK);
    EXPECT_EQ(manager.receive(), std::optional<std::string>("WATCHDOG=1"));
}

TEST(Notify, ManagerThatIsGoneCostsTheDatagramWithItsLine) {
    const std::string path = socket_path();
    std::filesystem::remove(path);
    setenv("NOTIFY_SOCKET", path.c_str(), 1);
    Stdout_Capture out;
    initialise();
    Notify_Service_Status_Type status = Notify_Service_OK;
    Notify_Service_Manager("WATCHDOG=1", &status);
    EXPECT_EQ(status, Notify_Service_Send_Failed);
    EXPECT_EQ(out.text(), "ERROR " + std::to_string(ENOENT) + " - sendto NOTIFY_SOCKET\n");
}

struct Watchdog_Case {
    const char *name;
    const char *usec; // nullptr: unset
    const char *pid;  // nullptr: unset; "self": this process
    // The expected interval; zero in both fields means that no watchdog is asked of this process.
    std::uint32_t seconds;
    std::uint32_t nanoseconds;
};

void PrintTo(const Watchdog_Case &c, std::ostream *os) {
    *os << c.name;
}

class Watchdog_Interval : public ::testing::TestWithParam<Watchdog_Case> {};

TEST_P(Watchdog_Interval, IsWhatTheManagerAskedOfThisProcess) {
    const Watchdog_Case &c = GetParam();
    Manager_At_Path manager;
    ASSERT_TRUE(manager.bound());
    if (c.usec != nullptr) {
        setenv("WATCHDOG_USEC", c.usec, 1);
    } else {
        unsetenv("WATCHDOG_USEC");
    }
    if (c.pid == nullptr) {
        unsetenv("WATCHDOG_PID");
    } else if (std::string(c.pid) == "self") {
        setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
    } else {
        setenv("WATCHDOG_PID", c.pid, 1);
    }
    initialise();
    // Read once: a later change of the variables changes nothing.
    setenv("WATCHDOG_USEC", "1", 1);
    unsetenv("WATCHDOG_PID");
    Time_Type interval{12345, 6789};
    Get_Service_Watchdog_Interval(&interval);
    EXPECT_EQ(interval.Seconds, c.seconds);
    EXPECT_EQ(interval.Nanoseconds, c.nanoseconds);
}

// The value is in microseconds: 2500001 splits into 2 s and 500001 us, which is 500001000 ns.
// Malformed text gives zero as a whole, so "15s" is not read as 15. A WATCHDOG_PID that names
// another process or is not a number also turns the interval off.
INSTANTIATE_TEST_SUITE_P(
    Variables, Watchdog_Interval,
    ::testing::Values(Watchdog_Case{"Unset", nullptr, nullptr, 0, 0},
                      Watchdog_Case{"Fifteen", "15000000", nullptr, 15, 0},
                      Watchdog_Case{"Fraction", "2500001", nullptr, 2, 500001000},
                      Watchdog_Case{"ForThisProcess", "20000000", "self", 20, 0},
                      Watchdog_Case{"ForAnotherProcess", "20000000", "1", 0, 0},
                      Watchdog_Case{"PidNotANumber", "20000000", "x1", 0, 0},
                      Watchdog_Case{"Zero", "0", nullptr, 0, 0},
                      Watchdog_Case{"NotANumber", "15s", nullptr, 0, 0},
                      Watchdog_Case{"Negative", "-5", nullptr, 0, 0},
                      Watchdog_Case{"Empty", "", nullptr, 0, 0}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
