/*
 * Turns reports from the wire side into JSON events and hands them to the pages. Each reporting
 * method takes mutex_ once, updates the counters and the last known status, and passes finished
 * JSON to push, the one place that numbers events, drops old ones and wakes waiting readers. The
 * private helpers expect the lock to be held already; the mutex is not recursive, so they must not
 * call a public method. Time enters only as arguments, which lets a recording run through the same
 * code as live traffic. Pages come in through read, with a position that they keep themselves.
 */
#include "console_model.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "log_record.hpp"

namespace drv::tools {

// JSON has no infinity or NaN, so both become null. With nullBelowZero, -1 stands for "no value"
// and gives null, while 0 is still a number and gives 0.000000.
std::string json_number(double v, bool nullBelowZero) {
    if (!std::isfinite(v) || (nullBelowZero && v < 0)) {
        return "null";
    }
    std::array<char, 40> text{};
    std::snprintf(text.data(), text.size(), "%.6f", v);
    return text.data();
}

namespace {

std::string json_bool(bool b) {
    return b ? "true" : "false";
}

// Leaves the object open: the caller appends its fields and the closing brace. The kind goes in
// without escaping, so it must be a plain literal.
std::string start_event(const char *kind, double t) {
    return std::string("{\"k\":\"") + kind + "\",\"t\":" + json_number(t);
}

// The text of a record cut to `limit` bytes, without cutting a UTF-8 sequence in two.
std::string_view cut_text(std::string_view text, std::size_t limit, std::size_t *cut) {
    if (text.size() <= limit) {
        *cut = 0;
        return text;
    }
    std::size_t n = limit;
    // A byte of the form 10xxxxxx continues a character, so the cut moves back until the first
    // byte left out begins one. With a limit of 4096 and the two bytes C3 A9 at 4095 and 4096, n
    // goes from 4096 to 4095 and the character is left out whole.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0u) == 0x80u) {
        --n;
    }
    *cut = text.size() - n;
    return text.substr(0, n);
}

std::string gap_text(double gap) {
    std::array<char, 64> text{};
    std::snprintf(text.data(), text.size(), "no status from the domain for %g s", gap);
    return text.data();
}

} // namespace

ConsoleModel::ConsoleModel(const ConsoleLimits &limits, bool offline)
    : limits_(limits), offline_(offline) {}

// The caller holds mutex_. The event's number is implied by its place, first_ plus its index in
// ring_, so nothing else may add to or remove from the ring.
void ConsoleModel::push(std::string event) {
    ringBytes_ += event.size();
    ring_.push_back(std::move(event));
    // The byte limit spares the last event, so one larger than eventBytes still reaches the pages.
    // first_ must rise with each event dropped, or the numbers of those that remain would shift.
    while (ring_.size() > limits_.events || (ringBytes_ > limits_.eventBytes && ring_.size() > 1)) {
        ringBytes_ -= ring_.front().size();
        ring_.pop_front();
        ++first_;
    }
    // Wakes all readers and not just one, because each page has its own position and needs the
    // event.
    more_.notify_all();
}

// The caller holds mutex_. The status and its time are null until a first status has come, since 0
// is itself a status, the one shown as "down".
std::string ConsoleModel::state_locked(double t) const {
    std::string j = start_event("state", t);
    j += ",\"offline\":" + json_bool(offline_);
    j += ",\"domain\":{\"status\":";
    j += haveStatus_ ? std::to_string(lastStatus_) : "null";
    j += ",\"lastT\":" + (haveStatus_ ? json_number(lastStatusT_) : std::string("null"));
    j += ",\"gap\":" + json_bool(inGap_) + "}";
    j += ",\"pm\":{\"silent\":" + json_bool(pm_.silent) +
         ",\"status\":" + std::to_string(pm_.status) + ",\"period\":" + json_number(pm_.period) +
         ",\"seen\":" + json_text(pmSeen_) + "}";
    j += ",\"counters\":{\"datagramsIn\":" + std::to_string(datagramsIn_) +
         ",\"bytesIn\":" + std::to_string(bytesIn_) +
         ",\"datagramsOut\":" + std::to_string(datagramsOut_) +
         ",\"bytesOut\":" + std::to_string(bytesOut_) +
         ",\"statuses\":" + std::to_string(statuses_) +
         ",\"logRecords\":" + std::to_string(logRecords_) +
         ",\"malformed\":" + std::to_string(malformed_) +
         ",\"unexpected\":" + std::to_string(unexpected_) +
         ",\"captureDropped\":" + std::to_string(captureDropped_) + "}";
    return j + "}";
}

void ConsoleModel::push_state(double t) {
    push(state_locked(t));
}

void ConsoleModel::timeline(double t, std::string_view what, std::string_view text) {
    push(start_event("tl", t) + ",\"what\":" + json_text(what) + ",\"text\":" + json_text(text) +
         "}");
}

// Closes the second being counted once t lies in a later one. The rates of a second therefore come
// out only when a later datagram or tick arrives. Until the first call second_ is -1 and there is
// nothing to report.
void ConsoleModel::rates_up_to(double t) {
    const double second = std::floor(t);
    if (second_ < 0) {
        second_ = second;
        return;
    }
    if (second <= second_) {
        return; // the same second, or a clock that stepped back: counted in this one
    }
    // With second_ at 10 and t at 15.2, the counts go out for second 10, a zero point for second
    // 11, and counting goes on in second 15.
    push(start_event("rate", second_) + ",\"inD\":" + std::to_string(secIn_) +
         ",\"inB\":" + std::to_string(secInBytes_) + ",\"outD\":" + std::to_string(secOut_) +
         ",\"outB\":" + std::to_string(secOutBytes_) + "}");
    if (second > second_ + 1) {
        // The idle seconds between: one zero point where they start, so a plot drops to zero.
        push(start_event("rate", second_ + 1) + ",\"inD\":0,\"inB\":0,\"outD\":0,\"outB\":0}");
    }
    secIn_ = secInBytes_ = secOut_ = secOutBytes_ = 0;
    second_ = second;
}

void ConsoleModel::datagram(double t, Channel c, const Datagram &d, bool expected) {
    const std::vector<unsigned char> bytes = pcap_record(d);
    auto record = std::make_shared<const std::string>(bytes.begin(), bytes.end());
    const std::lock_guard<std::mutex> lock(mutex_);
    // Must come before the counters below, or this datagram would be added to the rates of the
    // second before it.
    rates_up_to(t);
    const std::size_t n = d.payload.size();
    if (c == Channel::ToDomain) {
        ++datagramsOut_;
        bytesOut_ += n;
        ++secOut_;
        secOutBytes_ += n;
    } else {
        ++datagramsIn_;
        bytesIn_ += n;
        ++secIn_;
        secInBytes_ += n;
    }
    if (!expected) {
        ++unexpected_;
        push(start_event("bad", t) + ",\"text\":" +
             json_text("datagram from an unexpected sender, " + std::to_string(n) + " bytes") +
             "}");
    }
    captureBytes_ += n;
    capture_.push_back(Captured{std::move(record), n});
    // Only payload bytes are weighed, not the pcap headers. A payload larger than the whole limit
    // empties the capture, itself included, hence the test for empty.
    while (captureBytes_ > limits_.captureBytes && !capture_.empty()) {
        captureBytes_ -= capture_.front().payload;
        capture_.pop_front();
        ++captureDropped_;
    }
}

// The order of steps matters: the gap is settled first, then the new status is compared with the
// old one, and only then are the last values replaced. Storing them earlier would hide each change
// and make the silence come out as 0 s.
void ConsoleModel::status(double t, double mono, std::uint32_t status, std::uint16_t counter,
                          bool startUp, bool answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++statuses_;
    const char *name = status == 1 ? "up" : status == 0 ? "down" : "other";
    // The silence is measured on the monotonic clock, so a step of the wall clock makes no gap;
    // the event is placed on the wall clock. With statuses at 100 and 120 and a limit of 7.5, the
    // gap is shown at 107.5 and the return at 120, after 20.0 s.
    if (haveStatus_ && !inGap_ && mono - lastStatusMono_ > limits_.gap) {
        // Offline, or a gap that no tick saw: placed where it began.
        inGap_ = true;
        timeline(lastStatusT_ + limits_.gap, "gap", gap_text(limits_.gap));
    }
    if (inGap_) {
        inGap_ = false;
        std::array<char, 64> text{};
        std::snprintf(text.data(), text.size(), "a status again after %.1f s of silence",
                      mono - lastStatusMono_);
        timeline(t, "back", text.data());
    }
    if (startUp) {
        timeline(t, "startup",
                 std::string("start-up status ") + name + " (counter " + std::to_string(counter) +
                     ")");
    }
    // A start-up status has its own timeline entry already, so a change that comes with it is not
    // told twice.
    if (haveStatus_ && status != lastStatus_ && !startUp) {
        timeline(t, "domain", std::string("the domain announces itself ") + name);
    }
    push(start_event("status", t) + ",\"status\":" + std::to_string(status) +
         ",\"counter\":" + std::to_string(counter) + ",\"startUp\":" + json_bool(startUp) +
         ",\"answer\":" + json_bool(answer) + "}");
    haveStatus_ = true;
    lastStatus_ = status;
    lastStatusT_ = t;
    lastStatusMono_ = mono;
    push_state(t);
}

void ConsoleModel::transcript(double t, std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    push(start_event("pm", t) + ",\"text\":" + json_text(line) + "}");
}

void ConsoleModel::malformed(double t, std::string_view what) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++malformed_;
    push(start_event("bad", t) + ",\"text\":" + json_text(what) + "}");
}

void ConsoleModel::log_record(double t, std::string_view datagram) {
    const Kind &k = kind_of(datagram);
    std::string_view source, level, text;
    std::string stamp = "null";
    std::optional<Stamped> stamped;
    bool wellFormed = true;
    // The first kind is tag, source, colon, text. The last colon divides them, so "a:b:c" after
    // the tag gives the source "a:b" and the text "c"; without a colon the whole rest is shown and
    // the record counts as malformed.
    if (k.bit == kKinds[0].bit) {
        const std::string_view rest = datagram.substr(k.tag.size());
        const std::size_t colon = rest.rfind(':');
        wellFormed = colon != std::string_view::npos;
        source = wellFormed ? rest.substr(0, colon) : std::string_view{};
        text = wellFormed ? rest.substr(colon + 1) : rest;
    } else if (k.bit == kKinds[1].bit || k.bit == kKinds[2].bit) {
        const auto s = parse_stamped(datagram);
        wellFormed = s.has_value();
        if (s) {
            source = s->source;
            level = s->level;
            text = s->text;
            // Seconds and nanoseconds as the record has them, the nanoseconds to nine digits
            // (a value out of range stays as it came).
            std::array<char, 40> text{};
            std::snprintf(text.data(), text.size(), "\"%u.%09u\"",
                          static_cast<unsigned>(s->seconds), static_cast<unsigned>(s->nanoseconds));
            stamp = text.data();
            stamped = s;
        } else {
            text = datagram.substr(k.tag.size());
        }
    } else {
        wellFormed = false;
        text = datagram;
    }
    // The newline has to go before the heartbeat test further down, which compares the whole text.
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::size_t cut = 0;
    // Only the shown copy is cut; the searches below still look at the full text.
    const std::string_view shown = cut_text(text, limits_.textBytes, &cut);
    const std::lock_guard<std::mutex> lock(mutex_);
    ++logRecords_;
    if (!wellFormed) {
        ++malformed_;
    }
    push(start_event("log", t) + ",\"kind\":" + json_text(k.name) +
         ",\"source\":" + json_text(source) + ",\"level\":" + json_text(level) +
         ",\"stamp\":" + stamp + ",\"text\":" + json_text(shown) +
         ",\"cut\":" + std::to_string(cut) + ",\"wellFormed\":" + json_bool(wellFormed) + "}");
    // A heartbeat, as the domain stamps it: its interval by the domain's own clock.
    // The stamp's seconds are 32 bits and wrap (in 2106): the interval is taken by difference.
    if (text == "alive - sent PD status" && stamped) {
        // The seconds are subtracted in 32 bits, so a stamp of 1 after 4294967295 gives 2. The
        // nanoseconds are subtracted as doubles and may be negative: from 10.9 to 12.1 is 2 - 0.8
        // = 1.2 s. The first heartbeat has no predecessor and reports -1, shown as null.
        const double interval =
            haveBeat_ ? static_cast<std::uint32_t>(stamped->seconds - lastBeatSeconds_) +
                            (static_cast<double>(stamped->nanoseconds) -
                             static_cast<double>(lastBeatNanoseconds_)) /
                                1e9
                      : -1;
        haveBeat_ = true;
        lastBeatSeconds_ = stamped->seconds;
        lastBeatNanoseconds_ = stamped->nanoseconds;
        push(start_event("beat", t) + ",\"interval\":" + json_number(interval, true) + "}");
    }
    // What the domain says of the platform manager.
    if (text.find("PD Timeout for PD 0") != std::string_view::npos) {
        timeline(t, "timeout", "the domain timed the platform manager out");
        // Set before push_state, so that the state event that follows carries the new value.
        pmSeen_ = "down";
        push_state(t);
    } else if (text.find("PD 0 is now up") != std::string_view::npos) {
        timeline(t, "return", "the domain counts the platform manager up");
        pmSeen_ = "up";
        push_state(t);
    }
}

// No table of commands is kept here. The same id comes in several events, for a wait "queued",
// "waiting" and then "met" or "none", and the reader joins them by that id.
void ConsoleModel::command(double t, std::uint64_t id, std::string_view text,
                           std::string_view state, std::string_view result, double roundTripMs) {
    const std::lock_guard<std::mutex> lock(mutex_);
    push(start_event("cmd", t) + ",\"id\":" + std::to_string(id) + ",\"text\":" + json_text(text) +
         ",\"state\":" + json_text(state) + ",\"result\":" + json_text(result) +
         ",\"rtt\":" + json_number(roundTripMs, true) + "}");
}

void ConsoleModel::pm_side(double t, const PmSide &pm) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Compared before pm_ is overwritten. A new period alone gives a state event but no entry on
    // the timeline.
    const bool changed = pm.silent != pm_.silent || pm.status != pm_.status;
    pm_ = pm;
    if (changed) {
        timeline(t, "pm",
                 pm.silent ? std::string("the platform manager falls silent")
                           : "the platform manager announces status " + std::to_string(pm.status));
    }
    push_state(t);
}

void ConsoleModel::announce(double t) {
    const std::lock_guard<std::mutex> lock(mutex_);
    push_state(t);
}

void ConsoleModel::tick(double t, double mono) {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Remembered so that a state event goes out when this tick begins a new second, not at each of
    // the several ticks within one. A gap sends its own state at once.
    const double before = second_;
    rates_up_to(t);
    if (haveStatus_ && !inGap_ && mono - lastStatusMono_ > limits_.gap) {
        inGap_ = true;
        timeline(t, "gap", gap_text(limits_.gap));
        push_state(t);
    } else if (second_ != before) {
        push_state(t);
    }
}

ConsoleModel::Batch ConsoleModel::read(std::uint64_t from, std::size_t max, int waitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto end = [this] { return first_ + ring_.size(); };
    // The wait gives up the lock, so the wire side can go on pushing. Both the ring and first_ may
    // have changed when it returns, which is why the position is checked against them only
    // afterwards.
    if (from >= end() && !stopped_ && waitMs > 0) {
        more_.wait_for(lock, std::chrono::milliseconds(waitMs),
                       [&] { return stopped_ || from < end(); });
    }
    Batch b;
    b.stopped = stopped_;
    if (from > end()) {
        from = first_; // a page of an earlier run of the console
    }
    // With events 100 to 149 in the ring, from 90 and max 20, the reader is told that 10 were
    // missed, gets 100 to 119 and goes on at 120.
    if (from < first_) {
        b.missed = first_ - from;
        from = first_;
    }
    const std::uint64_t last = std::min<std::uint64_t>(end(), from + max);
    for (std::uint64_t i = from; i < last; ++i) {
        b.events.push_back(ring_[static_cast<std::size_t>(i - first_)]);
    }
    b.next = from + b.events.size();
    return b;
}

std::string ConsoleModel::pcap() const {
    std::vector<std::shared_ptr<const std::string>> records;
    {
        // The copied pointers keep the records alive even if datagram drops them from capture_
        // while the file is put together without the lock.
        const std::lock_guard<std::mutex> lock(mutex_);
        records.reserve(capture_.size());
        for (const auto &c : capture_) {
            records.push_back(c.record);
        }
    }
    const std::vector<unsigned char> header = pcap_file_header();
    std::string out(header.begin(), header.end());
    std::size_t size = out.size();
    for (const auto &r : records) {
        size += r->size();
    }
    out.reserve(size);
    for (const auto &r : records) {
        out += *r;
    }
    return out;
}

std::uint64_t ConsoleModel::capture_dropped() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return captureDropped_;
}

std::string ConsoleModel::state_json() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // No time is passed in, so the object bears that of the last status, or 0 before there was
    // one.
    return state_locked(lastStatusT_);
}

std::uint64_t ConsoleModel::oldest() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return first_;
}

void ConsoleModel::stop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a reader cannot test the flag, find it clear and then sleep through
    // the notification. Nothing clears it again.
    stopped_ = true;
    more_.notify_all();
}

} // namespace drv::tools
