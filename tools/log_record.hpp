// The log records that pdDrovane sends its monitoring tool, one per datagram, as the tools read
// them: the three tagged kinds, the fields of a stamped record, and their text made safe for a
// terminal line or a JSON string.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drv::tools {

struct Kind {
    std::string_view tag;
    const char *label; // fixed width, so the lines stay aligned
    const char *colour;
    std::string_view name;
    unsigned bit; // in the --kind set
};
inline constexpr std::array<Kind, 3> kKinds{{
    {"$3_", "state    ", "\033[1;32m", "state", 1u},
    {"$4_", "container", "\033[36m", "container", 2u},
    {"$5_", "module   ", "\033[1;33m", "module", 4u},
}};
inline constexpr Kind kOther{"", "other    ", "\033[35m", "other", 8u};
inline constexpr unsigned kAllKinds = 15u;
inline constexpr const char *kReset = "\033[0m";

// The kind of a record, by its tag.
const Kind &kind_of(std::string_view text);

// The text of a record as one terminal line: a line end that ends it is dropped, one inside it
// becomes \\n, other control bytes \\xNN.
std::string printable(std::string_view text);

// The fields of a "$4_" or "$5_" line: "<tag><source>~<level>/<seconds> <nanoseconds>:<text>",
// the two numbers as formatted with "%d" from unsigned 32-bit values.
struct Stamped {
    std::string_view source, level, text;
    std::uint32_t seconds = 0, nanoseconds = 0;
};

// A "%d" field of a record: the unsigned 32-bit value it was formatted from.
std::optional<std::uint32_t> parse_d(std::string_view digits);

// The fields of a tagged "$4_" or "$5_" record, or nothing when it does not have them all.
std::optional<Stamped> parse_stamped(std::string_view line);

// A JSON string of a text: well-formed UTF-8 is kept, each ill-formed part becomes U+FFFD, and
// control characters are escaped, so the result is valid JSON whatever the datagram holds.
std::string json_text(std::string_view text);

// A JSON string of bytes: each byte is the character of the same number, U+0000 to U+00FF.
std::string json_bytes(std::string_view bytes);

} // namespace drv::tools
