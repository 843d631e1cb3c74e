// The module instance controller with the real APOS core and queue, a counting module in place
// of Drovane_main and the recording log.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "Drovane_Drovane_main_Instance_Controller.hpp"
#include "Drovane_Drovane_main_t_ILI.hpp"
#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"
#include "doubles/counting_module.hpp"
#include "doubles/recording_log.hpp"

namespace {

// Needed because the tests start the queue thread through Drovane_Manager__Start and do not stop
// or join it; it may still be logging when the last test returns.
const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

using container_test::eventually;
using container_test::golden_pinfo;
using container_test::WorkDir;
namespace cm = counting_module;

const std::string READY = "Drovane/Drovane_main_Instance:READY";
const std::string RUNNING = "Drovane/Drovane_main_Instance:RUNNING";
const std::string IDLE = "Drovane/Drovane_main_Instance:IDLE";
const std::string QUEUE_FAILED =
    "ERROR - Failed to queue message in Drovane_Drovane_main_Instance_Controller__Queue_Message\n";

// Takes a snapshot of the log and keeps the "state" lines in the order they were recorded, so
// refusal or file errors do not shift the counts that the tests wait for.
std::vector<std::string> state_lines() {
    std::vector<std::string> out;
    for (const auto &l : recording_log::lines()) {
        if (l.tag == "state") {
            out.push_back(l.text);
        }
    }
    return out;
}

// Accepts more than n lines, so it shows only that enough have arrived. Callers that must rule out
// an extra line compare the whole list afterwards.
bool wait_for_states(std::size_t n) {
    return eventually([n] { return state_lines().size() >= n; });
}

// The data block goes over to the controller with the call, even when the ID is refused, so the
// caller must not free it afterwards.
ECOA__return_status queue(ECOA__int32 id, void *data = nullptr,
                          ECOA__boolean8 activating = ECOA__TRUE) {
    ILI_Message entry{};
    entry.messageID = id;
    entry.messageDataPointer = data;
    return Drovane_Drovane_main_Instance_Controller__Queue_Message(&entry, activating);
}

// Asks each of the four lifecycle IDs in turn, with the ID as the index: 0 Initialize, 1 Start, 2
// Stop, 3 Shutdown.
std::array<bool, 4> lifecycle_full() {
    std::array<bool, 4> out{};
    for (ECOA__uint32 id = 0; id < 4; ++id) {
        out[id] = Drovane_Drovane_main_Instance_Controller_isQueueFull(id) != ECOA__FALSE;
    }
    return out;
}

// Each test gets its own empty working directory, so the PINFO file exists only where the test
// deploys it. The expectations are totals, such as one INITIALIZE call, and nothing here resets
// the log, the call counts or the controller, so each test relies on starting from fresh state.
class Controller : public ::testing::Test {
  protected:
    WorkDir dir;
};

TEST_F(Controller, StartUpReachesRunningThenStopStopShutdown) {
    dir.deploy_pinfo(golden_pinfo());
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    // Both start-up entries must be finished before the first step is queued, or that step could
    // find the single slot taken.
    ASSERT_TRUE(wait_for_states(2));
    EXPECT_EQ(state_lines(), (std::vector<std::string>{READY, RUNNING}));

    // Each entry waits for the one before it: the queue holds a single entry.
    struct Step {
        ECOA__int32 id;
        std::string line;
        ECOA__uint32 state;
    };
    const Step steps[] = {
        {Drovane_Drovane_main_t_ILI_STOP, READY, 1},
        {Drovane_Drovane_main_t_ILI_STOP, READY, 1}, // no change of state, still a line
        {Drovane_Drovane_main_t_ILI_SHUTDOWN, IDLE, 0},
        {Drovane_Drovane_main_t_ILI_START, RUNNING, 2}, // from IDLE: no state check on dispatch
    };
    std::vector<std::string> expected = {READY, RUNNING};
    // Expected grows by one line per step, from 2 to 6. The second STOP repeats the READY text, so
    // it is the number of lines, not the last text, that shows a step has been handled.
    for (const Step &step : steps) {
        EXPECT_EQ(queue(step.id), 0U);
        expected.push_back(step.line);
        ASSERT_TRUE(wait_for_states(expected.size())) << "after ID " << step.id;
        EXPECT_EQ(state_lines(), expected);
        // 99 is none of the expected states, so a call that writes nothing is caught. The read
        // comes right after the wait, so the test relies on the state being set by the time its
        // line is recorded.
        ECOA__uint32 current = 99;
        Drovane_Drovane_main_Instance_Controller__Get_Lifecycle_State(&current);
        EXPECT_EQ(current, step.state) << "after ID " << step.id;
    }
    EXPECT_EQ(cm::calls(cm::INITIALIZE), 1);
    // One START comes from start-up and one from the last step. Both STOPs count, so the one that
    // changed no state still reached the module.
    EXPECT_EQ(cm::calls(cm::START), 2);
    EXPECT_EQ(cm::calls(cm::STOP), 2);
    EXPECT_EQ(cm::calls(cm::SHUTDOWN), 1);
    EXPECT_EQ(lifecycle_full(), (std::array<bool, 4>{false, false, false, false}));
    // Error and failure lines carry other tags, so this also proves that the whole run was free of
    // them.
    for (const auto &l : recording_log::lines()) {
        EXPECT_TRUE(l.tag == "state") << "unexpected line: " << l.text;
    }
}

TEST_F(Controller, IdsOutsideTheModuleTypeAreRefusedAndTouchNothing) {
    dir.deploy_pinfo(golden_pinfo());
    Drovane_Manager__Initialise();
    // INITIALIZE is waiting in the queue.
    const std::array<bool, 4> before = lifecycle_full();
    EXPECT_EQ(before, (std::array<bool, 4>{true, false, false, false}));

    // The valid IDs are 0 to 3, so -1 and 4 are the nearest values outside, and the two limits
    // show that no conversion brings an extreme value back into range.
    const std::array<ECOA__int32, 6> ids = {-1, 4, 5, 1000, INT_MIN, INT_MAX};
    for (ECOA__int32 id : ids) {
        // The block is the entry's; a refusal must release it (the leak check of the
        // sanitizer build sees it otherwise).
        void *data = std::malloc(32);
        EXPECT_EQ(queue(id, data), 9U) << "ID " << id;
        EXPECT_EQ(lifecycle_full(), before) << "ID " << id;
    }
    // One failure line per refused ID, six in all. No state line is among them because the manager
    // has not been started yet.
    EXPECT_EQ(recording_log::texts(), std::vector<std::string>(ids.size(), QUEUE_FAILED));
    // An unknown ID reports a full queue, not a free one; 0xFFFFFFFF is -1 seen as unsigned.
    for (ECOA__uint32 id : {4U, 5U, 0xFFFFFFFFU}) {
        EXPECT_EQ(Drovane_Drovane_main_Instance_Controller_isQueueFull(id), ECOA__TRUE)
            << "ID " << id;
    }

    // Nothing but the start-up entries reaches the module.
    Drovane_Manager__Start();
    ASSERT_TRUE(wait_for_states(2));
    EXPECT_EQ(queue(7), 9U) << "refused in RUNNING too";
    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_SHUTDOWN), 0U);
    // SHUTDOWN serves as a marker: once it has reached the module, the counts below would show an
    // earlier entry that had slipped through.
    ASSERT_TRUE(cm::wait_for_calls(cm::SHUTDOWN, 1));
    EXPECT_EQ(cm::calls(cm::INITIALIZE), 1);
    EXPECT_EQ(cm::calls(cm::START), 1);
    EXPECT_EQ(cm::calls(cm::STOP), 0);
}

// A status of 0 from queue says that the ID was accepted, not that the entry found room. STOP
// arrives while INITIALIZE holds the slot, so it is dropped, yet the caller sees success.
TEST_F(Controller, LifecycleEntryThatDoesNotFitIsLostButReportedQueued) {
    dir.deploy_pinfo(golden_pinfo());
    Drovane_Manager__Initialise();
    // IDLE, and the single slot holds INITIALIZE.
    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_STOP), 0U);
    Drovane_Manager__Start();
    ASSERT_TRUE(wait_for_states(2));
    EXPECT_EQ(state_lines(), (std::vector<std::string>{READY, RUNNING}));
    // The lost STOP's count leaves the thread waiting in a receive; the next entry is taken.
    EXPECT_EQ(queue(Drovane_Drovane_main_t_ILI_SHUTDOWN), 0U);
    ASSERT_TRUE(cm::wait_for_calls(cm::SHUTDOWN, 1));
    // The module call is counted before the state line is written, so waiting for SHUTDOWN alone
    // could read the log before IDLE is there.
    ASSERT_TRUE(wait_for_states(3));
    EXPECT_EQ(state_lines().back(), IDLE);
    EXPECT_EQ(cm::calls(cm::STOP), 0);
}

TEST_F(Controller, PinfoReadsAndSeeksKeepTheTrackedPosition) {
    dir.deploy_pinfo(golden_pinfo());
    Drovane_Manager__Initialise();
    std::array<ECOA__byte, 20> header{};
    ECOA__uint32 out = 0;
    ASSERT_EQ(Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(header.data(), 20, &out),
              0U);
    EXPECT_EQ(out, 20U);

    struct Step {
        ECOA__int32 offset;
        ECOA__seek_whence_type whence;
        ECOA__return_status status;
        ECOA__uint32 position;
    };
    // The file size taken at start-up bounds every target.
    const Step steps[] = {{117, 0, 10, 20}, {-21, 1, 10, 20}, {56, 1, 0, 76},
                          {1, 2, 10, 76},   {-116, 2, 0, 0},  {3, 9, 8, 0}};
    for (const Step &s : steps) {
        // 12345 matches no row, so the check proves that a refused seek also writes the position.
        ECOA__uint32 position = 12345;
        EXPECT_EQ(Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(s.offset, s.whence,
                                                                             &position),
                  s.status)
            << s.offset << "/" << s.whence;
        EXPECT_EQ(position, s.position) << s.offset << "/" << s.whence;
    }

    // After a restart the next read starts at the beginning, as the tracked position says.
    ASSERT_EQ(Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(76, 0, &out), 0U);
    Drovane_Drovane_main_Instance_Controller__Reinitialise();
    std::array<ECOA__byte, 5> key{};
    ASSERT_EQ(Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(key.data(), 5, &out), 0U);
    EXPECT_EQ(std::string(key.begin(), key.end()), "PINFO");
    ECOA__uint32 position = 0;
    // An offset of 0 from the current position moves nothing and so reads the tracked position: 5,
    // after the five bytes just read.
    Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(0, 1, &position);
    EXPECT_EQ(position, 5U);
}

TEST_F(Controller, MissingPinfoFileIsLoggedAndReadsReportEight) {
    // No file is deployed, so the open fails here and the failure is logged during initialisation,
    // before a read is tried.
    Drovane_Manager__Initialise();
    EXPECT_EQ(
        recording_log::texts(),
        std::vector<std::string>{"FAILED TO OPEN PINFO FILE: DeployedPinfo/Drovane/Drovane.dat\n"});
    std::array<ECOA__byte, 16> buffer{};
    // Starts at a value other than 0 to show that a failed read sets the count to 0.
    ECOA__uint32 out = 5;
    EXPECT_EQ(Drovane_Drovane_main_Instance_Controller__read_myPINFOFile(buffer.data(), 16, &out),
              8U);
    EXPECT_EQ(out, 0U);
    ECOA__uint32 position = 5;
    EXPECT_EQ(Drovane_Drovane_main_Instance_Controller__seek_myPINFOFile(0, 0, &position), 8U);
    EXPECT_EQ(position, 0U);

    // The lifecycle goes on all the same.
    Drovane_Manager__Start();
    ASSERT_TRUE(wait_for_states(2));
    EXPECT_EQ(state_lines(), (std::vector<std::string>{READY, RUNNING}));
}

TEST_F(Controller, ClientLookupWithoutEntriesWritesNothing) {
    Drovane_Manager__Initialise();
    // Five different values make a write to one of the fields visible when the whole structure is
    // compared.
    const Client_Info_Type marker{1, 2, 3, 4, 5};
    for (ECOA__uint32 key : {0U, 4U, 0xFFFFFFFFU}) {
        Client_Info_Type info = marker;
        Drovane_Drovane_main_Instance_Controller__Get_Client_Lookup(key, &info);
        EXPECT_EQ(std::memcmp(&info, &marker, sizeof info), 0) << "key " << key;
    }
    // Stores an entry with 4 in its fourth field and then asks for key 4. The marker must still
    // come back unchanged, so setting an entry does not make it available to the lookup.
    Client_Info_Type stored{0, 0, 0, 4, 0};
    Drovane_Drovane_main_Instance_Controller__Set_Client_Lookup(&stored);
    Client_Info_Type info = marker;
    Drovane_Drovane_main_Instance_Controller__Get_Client_Lookup(4, &info);
    EXPECT_EQ(std::memcmp(&info, &marker, sizeof info), 0);
}

// Uses plain TEST, since the name depends on the ID alone and needs neither a directory nor an
// initialised manager. ID 4 is the first one past the known names.
TEST(OperationNames, NamesByIdAndUnknownOutside) {
    const std::pair<ECOA__uint32, std::string> cases[] = {
        {0, "Initialize"}, {1, "Start"},           {2, "Stop"}, {3, "Shutdown"}, {4, "Unknown"},
        {1000, "Unknown"}, {0xFFFFFFFF, "Unknown"}};
    for (const auto &[id, name] : cases) {
        EXPECT_EQ(std::string(Drovane_Drovane_main_t_ILI_Get_ILI_Name(id)), name) << "ID " << id;
    }
}

} // namespace
