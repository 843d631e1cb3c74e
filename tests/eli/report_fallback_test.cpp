// Before the platform hands over its reports (a tool, a test that never starts the platform),
// the library still ends on a buffer it cannot have, with status 1 and its line on standard
// error.
#include <gtest/gtest.h>

#include "doubles/failing_malloc.hpp"
#include "eli_build.hpp"
#include "fragment.hpp"

namespace {

using namespace drv::eli_build;

TEST(EliReportFallbackDeathTest, NoBufferEndsWithItsLineOnStandardError) {
    const Bytes message = patterned_message(60000);
    EXPECT_EXIT(
        {
            failing_malloc::fail_from_size(60000);
            fragments_of(message, 0, 1);
        },
        ::testing::ExitedWithCode(1),
        "^fragment: cannot allocate 60024 bytes for a datagram, ending\n$");
}

} // namespace
