#include "ecoaLog.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bounded_format.hpp"
#include "osl004_apos.hpp"
#include "osl004_apos_stdout.hpp"

namespace {

constexpr int MONITORING_VC = 255;

// The container line holds the text plus this much for the tag, the level name, both time
// fields and the separators: with the longest tag, "$4_pdDrovane~" (13) + "Level1" (6) + "/" +
// 10 digits + " " + 10 digits + ":" + the terminator is 43, so a whole line always fits.
constexpr int CONTAINER_LINE_EXTRA = 50;
constexpr std::size_t CONTAINER_TAG_MAX = sizeof("pdDrovane") - 1;
static_assert(3 + CONTAINER_TAG_MAX + 1 + sizeof("Level1") - 1 + 1 + 10 + 1 + 10 + 1 + 1 <=
              CONTAINER_LINE_EXTRA);

// Every text of the node is formed in a buffer of at most 512 characters; the line buffer is
// sized from messageLen up to this bound, so logging never touches the heap.
constexpr int CONTAINER_TEXT_MAX = 1024;
using ContainerLine = std::array<char, CONTAINER_TEXT_MAX + CONTAINER_LINE_EXTRA>;

constexpr std::size_t STATE_LINE_SIZE = 255;
constexpr std::size_t MODULE_LINE_SIZE = 512;

// Writes `text` and a newline: the node's own complaints about a stray level.
void print_with_newline(const char *text) {
    Print_Standard_Output("%s\n", text);
}

const char *container_level_name(logLevel_t logLevel) {
    switch (logLevel) {
    case LOG_LEVEL_CONTAINER_LEVEL_1:
        return "Level1";
    case LOG_LEVEL_CONTAINER_LEVEL_2:
        return "Level2";
    case LOG_LEVEL_CONTAINER_LEVEL_3:
        return "Level3";
    default:
        // The callers only use the container levels; a stray level still gets its line, with
        // no name, so that nothing is lost.
        print_with_newline("logContainerLevelMessage - unhandled log level");
        return "";
    }
}

const char *module_level_name(logLevel_t logLevel) {
    switch (logLevel) {
    case LOG_LEVEL_TRACE:
        return "TRACE";
    case LOG_LEVEL_DEBUG:
        return "DEBUG";
    case LOG_LEVEL_INFO:
        return "INFO";
    case LOG_LEVEL_WARNING:
        return "WARNING";
    case LOG_LEVEL_ERROR:
        return "ERROR";
    case LOG_LEVEL_FATAL:
        return "FATAL";
    default:
        print_with_newline("logFormattedModuleMessage - unhandled log level");
        return "";
    }
}

// A line formed into a buffer of `size` characters (at least 1) as snprintf forms it: what does
// not fit is cut and the buffer is always terminated. By hand for the container line, the one
// formed for every log record, where a formatted print costs far more than the copies it makes.
class Line_Writer {
  public:
    Line_Writer(char *buffer, std::size_t size) : buffer_(buffer), room_(size - 1) {}
    void text(const char *s) { copy(s, strnlen(s, room_ - length_)); }
    void number(std::uint32_t value) {
        char digits[10];
        std::size_t first = sizeof digits;
        do {
            digits[--first] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        copy(digits + first, sizeof digits - first);
    }
    void character(char c) {
        if (length_ < room_) {
            buffer_[length_++] = c;
        }
    }
    // Terminates the line; its length.
    int finish() {
        buffer_[length_] = '\0';
        return static_cast<int>(length_);
    }

  private:
    void copy(const char *s, std::size_t n) {
        n = std::min(n, room_ - length_);
        std::memcpy(buffer_ + length_, s, n);
        length_ += n;
    }

    char *buffer_;
    std::size_t room_;
    std::size_t length_ = 0;
};

// The monitoring datagram carries the record's text exactly; on standard output a record
// whose text has no line end of its own gets one, so that it does not run into the next record
// and a journal keeps it as a record of its own.
void write_record_line(const char *logMessage) {
    Write_Standard_Output_Line(logMessage, std::strlen(logMessage));
}

} // namespace

void ecoaLog(const char *logMessage, int messageLen, logLevel_t logLevel) {
    SMNB_Status_Type sendStatus;
    switch (logLevel) {
    case LOG_LEVEL_CONTAINER_LEVEL_1:
    case LOG_LEVEL_CONTAINER_LEVEL_2:
    case LOG_LEVEL_CONTAINER_LEVEL_3:
        Send_Message_Non_Blocking(MONITORING_VC, logMessage, messageLen, &sendStatus);
        write_record_line(logMessage);
        break;
    case LOG_LEVEL_CONTAINER_MONITOR:
        Send_Message_Non_Blocking(MONITORING_VC, logMessage, messageLen, &sendStatus);
        break;
    default:
        write_record_line(logMessage);
        break;
    }
}

void logTaggedContainerLevelMessage(const char *tag, const char *logMessage, int messageLen,
                                    logLevel_t logLevel) {
    assert(std::strlen(tag) <= CONTAINER_TAG_MAX);
    ContainerLine line;
    const std::size_t size =
        static_cast<std::size_t>(std::clamp(messageLen, 0, CONTAINER_TEXT_MAX)) +
        CONTAINER_LINE_EXTRA;
    const char *levelName = container_level_name(logLevel);

    Time_Type now{0, 0};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&now, &timeStatus);

    // "$4_%s~%s/%u %u:%s": tag, level name, seconds, nanoseconds, text.
    Line_Writer writer(line.data(), size);
    writer.text("$4_");
    writer.text(tag);
    writer.character('~');
    writer.text(levelName);
    writer.character('/');
    writer.number(now.Seconds);
    writer.character(' ');
    writer.number(now.Nanoseconds);
    writer.character(':');
    writer.text(logMessage);
    ecoaLog(line.data(), writer.finish(), logLevel);
}

void logGenericContainerLevelMessage(const char *logMessage, int messageLen, logLevel_t logLevel) {
    logTaggedContainerLevelMessage("GENERIC", logMessage, messageLen, logLevel);
}

void logModuleStateChange(ECOA_Platform__module_states_type moduleState, const char *instanceName) {
    static constexpr std::array<const char *, 3> stateNames{"IDLE", "READY", "RUNNING"};
    if (moduleState >= stateNames.size()) {
        // No state line exists for any other value; the monitoring tool gets nothing.
        return;
    }
    std::array<char, STATE_LINE_SIZE> line;
    const int wanted =
        std::snprintf(line.data(), line.size(), "$3_%s:%s", instanceName, stateNames[moduleState]);
    ecoaLog(line.data(), static_cast<int>(Bounded_Length(wanted, line.size())),
            LOG_LEVEL_CONTAINER_MONITOR);
}

void logFormattedModuleMessage(const ECOA__log log, logLevel_t logLevel, const char *nodeName,
                               const char *pdName) {
    // One more character than the record, for the terminator of a full 256-character text.
    std::array<char, ECOA__LOG_MAXSIZE + 1> text{};
    const std::size_t limit = std::min<std::size_t>(log.current_size, ECOA__LOG_MAXSIZE);
    for (std::size_t i = 0; i < limit && log.data[i] != '\0'; ++i) {
        text[i] = log.data[i];
    }

    const char *levelName = module_level_name(logLevel);

    Time_Type now{0, 0};
    Time_Status_Type timeStatus;
    Get_Absolute_Local_Time(&now, &timeStatus);
    if (timeStatus != Time_OK) {
        return;
    }
    const auto seconds = static_cast<unsigned>(now.Seconds);
    const auto nanoseconds = static_cast<unsigned>(now.Nanoseconds);

    std::array<char, MODULE_LINE_SIZE> line;
    int wanted =
        std::snprintf(line.data(), line.size(), "%u seconds, %u nanoseconds:0:%s:%s:%s:%s\n",
                      seconds, nanoseconds, levelName, nodeName, pdName, text.data());
    ecoaLog(line.data(), static_cast<int>(Bounded_Length(wanted, line.size())), logLevel);

    wanted = std::snprintf(line.data(), line.size(), "$5_%s~%s/%u %u:%s\n", pdName, levelName,
                           seconds, nanoseconds, text.data());
    ecoaLog(line.data(), static_cast<int>(Bounded_Length(wanted, line.size())),
            LOG_LEVEL_CONTAINER_MONITOR);
}
