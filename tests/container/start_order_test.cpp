// Log calls and the module's report on one ordered stream: READY, then the START report, then
// RUNNING.
#include "Drovane_Manager.hpp"
#include "container_fixture.hpp"

namespace {

const bool g_quick_exit = (container_test::end_without_static_destruction(), true);

// Log lines and the module's own output end up in one file here, so comparing the whole list also
// fixes their order relative to each other.
TEST(StartOrder, ReadyThenTheReportThenRunning) {
    container_test::WorkDir dir;
    dir.deploy_pinfo(container_test::golden_pinfo());
    const auto out_file = dir.path() / "stdout.txt";
    container_test::StdoutCapture capture(out_file);
    Drovane_Manager__Initialise();
    Drovane_Manager__Start();
    // The file is polled while the capture is still active, so this depends on output reaching it
    // before stop(). The newline in the search text ensures that the RUNNING line is complete.
    const bool running = container_test::eventually([&out_file] {
        return container_test::read_text(out_file).find(":RUNNING\n") != std::string::npos;
    });
    const std::string out = capture.stop();
    // Checked only after the capture has stopped, with the collected text as the message.
    ASSERT_TRUE(running) << out;
    EXPECT_EQ(container_test::split_lines(container_test::without_rt_fallback(out)),
              (std::vector<std::string>{
                  "[state] Drovane/Drovane_main_Instance:READY\n",
                  "Drovane_main__START__received: property PINFOFile = \"Drovane.dat\"\n",
                  "Drovane_main__START__received: reading PINFO from 'Drovane.dat', ver = 1.200\n",
                  "Reading the binary content...\n",
                  "Drovane_main__START__received: pinfoValue.refNo = 1234 data[1] = 2.3\n",
                  "Reading the ASCII content...\n",
                  "Drovane_main__START__received: pinfoValue.refNo = 1234 data[1] = 2.3\n",
                  "[state] Drovane/Drovane_main_Instance:RUNNING\n",
              }));
}

} // namespace
