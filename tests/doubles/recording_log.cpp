/*
 * Each log function turns its arguments into a tag, a text and a level and hands them to record(),
 * which adds the stamp and appends the line. A mutex guards the list, and lines() returns a copy
 * of it. Both texts() overloads build on that copy, so they filter without holding the lock.
 */
#include "doubles/recording_log.hpp"

#include <mutex>

#include "pdDrovane_ecoaLog.hpp"

namespace {
std::mutex g_mutex;
std::vector<recording_log::Line> g_lines;
// While this is null, lines are stamped 0.
std::size_t (*g_counter)() = nullptr;

void record(const char *tag, std::string text, logLevel_t level) {
    // Read before the lock: the counter may take a lock of its own double.
    const std::size_t stamp = g_counter != nullptr ? g_counter() : 0;
    std::lock_guard lock(g_mutex);
    g_lines.push_back({tag, std::move(text), level, stamp});
}
} // namespace

namespace recording_log {
std::vector<Line> lines() {
    std::lock_guard lock(g_mutex);
    return g_lines;
}
std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto &l : lines()) {
        out.push_back(l.text);
    }
    return out;
}
std::vector<std::string> texts(const std::string &tag) {
    std::vector<std::string> out;
    for (auto &l : lines()) {
        if (l.tag == tag) {
            out.push_back(l.text);
        }
    }
    return out;
}
// Drops the lines only; the counter set by stamp_with() stays in place.
void clear() {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
}
void stamp_with(std::size_t (*counter)()) {
    std::lock_guard lock(g_mutex);
    g_counter = counter;
}
} // namespace recording_log

void logContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel) {
    record("pdDrovane", std::string(logMessage, static_cast<std::size_t>(messageLen)), logLevel);
}
void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel) {
    record("GENERIC", std::string(logMessage, static_cast<std::size_t>(messageLen)), logLevel);
}
void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char *instanceName) {
    static const char *const names[] = {"IDLE", "READY", "RUNNING"};
    // The state's numeric value indexes the names, so their order matters: 1 on instance "A" gives
    // "A:READY", and 3 or more gives "A:?".
    std::string text =
        std::string(instanceName) + ":" + (moduleState < 3 ? names[moduleState] : "?");
    record("state", text, LOG_LEVEL_CONTAINER_MONITOR);
}
void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char *,
                               const char *) {
    // Bounds the text by the maximum log size, so an oversized current_size does not read past the
    // data.
    std::size_t n = log.current_size < ECOA__LOG_MAXSIZE ? log.current_size : ECOA__LOG_MAXSIZE;
    record("module", std::string(log.data, n), logLevel);
}
void ecoaLog(const char *logMessage, int messageLen, logLevel_t logLevel) {
    record("ecoaLog", std::string(logMessage, static_cast<std::size_t>(messageLen)), logLevel);
}
