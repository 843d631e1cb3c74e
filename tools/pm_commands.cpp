#include "pm_commands.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "ELI_Message.hpp"

namespace drv::tools {

const char *const kCommands = "commands: silent resume up down status N request pull [EUID] "
                              "id N period SECONDS wait COND [SECONDS] help quit";

bool parse_u32(const std::string &text, std::uint32_t *value) {
    if (text.empty()) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || text[0] == '-') {
        return false;
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

bool parse_period(const std::string &text, double *value) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !std::isfinite(v) || v < 0.01 || v > 3600) {
        return false;
    }
    *value = v;
    return true;
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
            ++i;
        }
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') {
            ++j;
        }
        if (j > i) {
            words.emplace_back(line.substr(i, j - i));
        }
        i = j;
    }
    return words;
}

bool parse_condition(const std::string &text, Condition *c) {
    if (text == "status" || text == "answer") {
        *c = Condition{};
        c->what = text == "answer" ? Awaited::Answer : Awaited::AnyStatus;
        return true;
    }
    const std::string prefix = "status=";
    if (text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string value = text.substr(prefix.size());
    c->what = Awaited::Status;
    if (value == "up" || value == "down") {
        c->status =
            value == "up" ? ELI_Message__PlatformStatus_UP : ELI_Message__PlatformStatus_DOWN;
        return true;
    }
    return parse_u32(value, &c->status);
}

bool parse_command(const std::string &line, Command *c, bool *empty, std::string *error) {
    const std::vector<std::string> words = split_words(line);
    *empty = words.empty();
    if (words.empty()) {
        return true;
    }
    c->text = line;
    const std::string &cmd = words[0];
    const std::size_t n = words.size();
    auto bad = [&](const char *what) {
        *error = "'" + cmd + "' wants " + what;
        return false;
    };
    if (cmd == "silent" && n == 1) {
        c->op = Op::Silent;
    } else if (cmd == "resume" && n == 1) {
        c->op = Op::Resume;
    } else if ((cmd == "up" || cmd == "down") && n == 1) {
        c->op = Op::Status;
        c->value = cmd == "up" ? ELI_Message__PlatformStatus_UP : ELI_Message__PlatformStatus_DOWN;
    } else if (cmd == "status") {
        c->op = Op::Status;
        if (n != 2 || !parse_u32(words[1], &c->value)) {
            return bad("one number, the status to announce");
        }
    } else if (cmd == "request" && n == 1) {
        c->op = Op::Request;
    } else if (cmd == "pull") {
        c->op = Op::Pull;
        c->value = ELI_Message__ALL_VERSIONED_DATA;
        if (n > 2 || (n == 2 && !parse_u32(words[1], &c->value))) {
            return bad("no argument or one number, the EUID");
        }
    } else if (cmd == "id") {
        c->op = Op::Id;
        if (n != 2 || !parse_u32(words[1], &c->value)) {
            return bad("one number, the message ID");
        }
    } else if (cmd == "period") {
        c->op = Op::Period;
        if (n != 2 || !parse_period(words[1], &c->seconds)) {
            return bad("seconds from 0.01 to 3600");
        }
    } else if (cmd == "wait") {
        c->op = Op::Wait;
        if (n < 2 || n > 3 || !parse_condition(words[1], &c->condition) ||
            (n == 3 && !parse_period(words[2], &c->seconds))) {
            return bad("answer, status, status=up, status=down or status=N, then optionally "
                       "seconds from 0.01 to 3600");
        }
    } else if (cmd == "help" && n == 1) {
        c->op = Op::Help;
    } else if (cmd == "quit" && n == 1) {
        c->op = Op::Quit;
    } else {
        *error = "unknown command '" + line + "' (" + kCommands + ")";
        return false;
    }
    return true;
}

std::string describe_condition(const Condition &c) {
    if (c.what == Awaited::AnyStatus) {
        return "PLATFORM_STATUS";
    }
    if (c.what == Awaited::Answer) {
        return "answer to a PLATFORM_STATUS_REQUEST";
    }
    return "PLATFORM_STATUS with status " + std::to_string(c.status);
}

bool take_counter(CounterRun &run, std::uint16_t counter) {
    if (run.seen && counter < run.previous) {
        const auto step = static_cast<std::uint16_t>(counter - run.previous);
        run.wrapped = step >= 1u && step <= kStartUpStatuses;
    }
    run.seen = true;
    run.previous = counter;
    return counter < kStartUpStatuses && !run.wrapped;
}

bool answer_came(AnswerProbe &p, std::uint32_t status, std::uint16_t counter, bool startUp) {
    if (status != ELI_Message__PlatformStatus_UP || startUp) {
        return false;
    }
    if (!p.firstCame) {
        p.firstCame = true;
        p.firstCounter = counter;
        p.requestDue = true;
        return false;
    }
    const auto ahead = static_cast<std::uint16_t>(counter - p.firstCounter);
    return !p.requestDue && ahead != 0 && ahead < 0x8000u;
}

} // namespace drv::tools
