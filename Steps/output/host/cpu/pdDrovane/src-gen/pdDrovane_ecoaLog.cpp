#include "pdDrovane_ecoaLog.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "osl004_apos.hpp"

namespace {

// Room for "$4_pdDrovane~" (13) + "Level1" (6) + "/" + 10 digits + " " + 10 digits + ":" and
// the terminator (43): with 50 more characters than the text the whole line always fits.
constexpr int LINE_EXTRA = 50;
static_assert(sizeof("$4_pdDrovane~") - 1 + sizeof("Level1") - 1 + 1 + 10 + 1 + 10 + 1 + 1 <=
              LINE_EXTRA);

// The texts of this domain are formed in buffers of at most 512 characters; the line buffer is
// sized from messageLen up to this bound, so logging never touches the heap.
constexpr int TEXT_MAX = 1024;

const char *level_name(logLevel_t logLevel) {
    switch (logLevel) {
    case LOG_LEVEL_CONTAINER_LEVEL_1:
        return "Level1";
    case LOG_LEVEL_CONTAINER_LEVEL_2:
        return "Level2";
    case LOG_LEVEL_CONTAINER_LEVEL_3:
        return "Level3";
    default:
        // A stray level still gets its line, with no name, so that nothing is lost.
        std::fputs("logContainerLevelMessage - unhandled log level\n", stdout);
        std::fflush(stdout);
        return "";
    }
}

} // namespace

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel) {
    std::array<char, TEXT_MAX + LINE_EXTRA> line;
    const std::size_t size =
        static_cast<std::size_t>(std::clamp(messageLen, 0, TEXT_MAX)) + LINE_EXTRA;
    const char *levelName = level_name(logLevel);

    Time_Type now{0, 0};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&now, &timeStatus);

    const int wanted = std::snprintf(line.data(), size, "$4_pdDrovane~%s/%u %u:%s", levelName,
                                     static_cast<unsigned>(now.Seconds),
                                     static_cast<unsigned>(now.Nanoseconds), logMessage);
    // snprintf reports the length it wanted; the line holds at most size - 1 of it.
    const int length =
        wanted < 0 ? 0 : static_cast<int>(std::min(static_cast<std::size_t>(wanted), size - 1));
    ecoaLog(line.data(), length, logLevel);
}
