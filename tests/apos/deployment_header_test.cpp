// The peers' numbers in the generated header of the example deployment (platform manager
// 10.77.0.2, monitoring tool 10.77.0.3, tests/apos/CMakeLists.txt) are the addresses their texts
// name, as a socket address holds them.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "drv_deployment.hpp"

namespace {

in_addr_t parsed(const char *text) {
    in_addr address{};
    EXPECT_EQ(inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

TEST(DeploymentHeader, PeersAsNumbersAreTheAddressesOfTheirTexts) {
    EXPECT_EQ(drv_deployment::PF_MANAGER_IN_ADDR, parsed(drv_deployment::PF_MANAGER_ADDRESS));
    EXPECT_EQ(drv_deployment::MONITORING_IN_ADDR, parsed(drv_deployment::MONITORING_ADDRESS));
    EXPECT_EQ(drv_deployment::PF_MANAGER_IN_ADDR, parsed("10.77.0.2"));
}

} // namespace
