#include "posix_apos_send_failures.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "osl004_apos_stdout.hpp"

namespace apos_send_failures {

namespace {

// The address as text, into a buffer of INET_ADDRSTRLEN.
void address_text(const sockaddr_in &address, char (&text)[INET_ADDRSTRLEN]) {
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text) == nullptr) {
        std::snprintf(text, sizeof text, "?");
    }
}

int clamp_length(int n, std::size_t size) {
    if (n < 0) {
        return 0;
    }
    return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size - 1);
}

} // namespace

Failure_Report::Failure_Report(Now_Ms_Fn nowMs) noexcept : nowMs_(nowMs) {}

unsigned Failure_Report::Count_Failure() {
    pending_.fetch_add(1);
    const std::int64_t now = nowMs_();
    std::int64_t last = lastReportMs_.load();
    if (last != NEVER && now - last < REPORT_INTERVAL_MS) {
        return 0;
    }
    // Another thread that won the same report has reported these failures already.
    if (!lastReportMs_.compare_exchange_strong(last, now)) {
        return 0;
    }
    return pending_.exchange(0);
}

int Format_Send_Failure(char *line, std::size_t size, const sockaddr_in &destination, int error,
                        unsigned count) {
    char address[INET_ADDRSTRLEN];
    address_text(destination, address);
    const unsigned port = ntohs(destination.sin_port);
    int n = 0;
    if (count > 1) {
        n = std::snprintf(line, size,
                          "pdDrovane: sendto %s:%u failed: %s (%u failures since the last "
                          "report)\n",
                          address, port, std::strerror(error), count);
    } else {
        n = std::snprintf(line, size, "pdDrovane: sendto %s:%u failed: %s\n", address, port,
                          std::strerror(error));
    }
    return clamp_length(n, size);
}

int Format_Bind_Failure(char *line, std::size_t size, const sockaddr_in &address, int error,
                        bool noSocket) {
    char text[INET_ADDRSTRLEN];
    address_text(address, text);
    const int n =
        std::snprintf(line, size,
                      noSocket ? "pdDrovane: no UDP socket for %s:%u: %s\n"
                               : "pdDrovane: cannot bind UDP %s:%u: %s\n",
                      text, static_cast<unsigned>(ntohs(address.sin_port)), std::strerror(error));
    return clamp_length(n, size);
}

void Write_Error_Line(const char *line, std::size_t length) {
    Write_Standard_Error(line, length);
}

} // namespace apos_send_failures
