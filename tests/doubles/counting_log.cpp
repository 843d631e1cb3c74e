/*
 * Both container log functions feed one helper that counts the call and overwrites a fixed
 * 256-byte buffer, which last() exposes directly.
 */
#include "doubles/counting_log.hpp"

#include <array>
#include <cstring>

#include "pdDrovane_ecoaLog.hpp"

namespace {
std::size_t g_count = 0;
std::array<char, 256> g_last{};
} // namespace

namespace counting_log {
std::size_t count() {
    return g_count;
}
const char *last() {
    return g_last.data();
}
} // namespace counting_log

namespace {
void count(const char *logMessage, int messageLen) {
    ++g_count;
    const std::size_t n = messageLen < 0 ? 0 : static_cast<std::size_t>(messageLen);
    // At most 255 bytes are kept so the terminator fits: a 300-byte message gives kept = 255 and
    // the zero goes to g_last[255].
    const std::size_t kept = n < g_last.size() - 1 ? n : g_last.size() - 1;
    std::memcpy(g_last.data(), logMessage, kept);
    g_last[kept] = '\0';
}
} // namespace

void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    count(logMessage, messageLen);
}
void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    count(logMessage, messageLen);
}
