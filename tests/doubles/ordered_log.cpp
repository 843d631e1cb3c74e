/*
 * Both container log functions go through record(), which stores the tag, the text and the number
 * of datagrams sent so far. Readers get copies made under the mutex, so they can walk them while
 * other threads log.
 */
#include "doubles/ordered_log.hpp"

#include <mutex>

#include "doubles/recording_channel.hpp"
#include "pdDrovane_ecoaLog.hpp"

namespace {
std::mutex g_mutex;
std::vector<ordered_log::Line> g_lines;

void record(const char *tag, const char *text, int length) {
    // Taken before g_mutex is locked, so this mutex and the channel's own are not held together.
    const std::size_t sends = recording_channel::sent().size();
    std::lock_guard lock(g_mutex);
    g_lines.push_back({tag, std::string(text, static_cast<std::size_t>(length)), sends});
}
} // namespace

namespace ordered_log {
std::vector<Line> lines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
}
std::vector<std::string> texts(const char *tag) {
    std::vector<std::string> out;
    for (auto &line : lines()) {
        if (line.tag == tag) {
            out.push_back(line.text);
        }
    }
    return out;
}
void clear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}
} // namespace ordered_log

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    record("pdDrovane", logMessage, messageLen);
}
void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t) {
    record("GENERIC", logMessage, messageLen);
}
