#include "log_record.hpp"

#include <cstdio>

namespace drv::tools {

const Kind &kind_of(std::string_view text) {
    for (const auto &k : kKinds) {
        if (text.substr(0, k.tag.size()) == k.tag) {
            return k;
        }
    }
    return kOther;
}

std::string printable(std::string_view text) {
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    std::string s;
    s.reserve(text.size());
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\n') {
            s += "\\n";
        } else if (u < 0x20 || u == 0x7f) {
            std::array<char, 8> esc{};
            std::snprintf(esc.data(), esc.size(), "\\x%02x", unsigned{u});
            s += esc.data();
        } else {
            s += c;
        }
    }
    return s;
}

std::optional<std::uint32_t> parse_d(std::string_view digits) {
    const bool negative = !digits.empty() && digits[0] == '-';
    if (negative) {
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 10) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (negative ? v > 2147483648u : v > 4294967295u) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(negative ? 4294967296u - v : v);
}

std::optional<Stamped> parse_stamped(std::string_view line) {
    line.remove_prefix(3);
    const std::size_t tilde = line.find('~');
    const std::size_t slash = line.find('/', tilde == std::string_view::npos ? 0 : tilde);
    const std::size_t space = line.find(' ', slash == std::string_view::npos ? 0 : slash);
    const std::size_t colon = line.find(':', space == std::string_view::npos ? 0 : space);
    if (tilde == std::string_view::npos || slash == std::string_view::npos ||
        space == std::string_view::npos || colon == std::string_view::npos) {
        return std::nullopt;
    }
    const auto sec = parse_d(line.substr(slash + 1, space - slash - 1));
    const auto nsec = parse_d(line.substr(space + 1, colon - space - 1));
    if (!sec || !nsec) {
        return std::nullopt;
    }
    Stamped s;
    s.source = line.substr(0, tilde);
    s.level = line.substr(tilde + 1, slash - tilde - 1);
    s.seconds = *sec;
    s.nanoseconds = *nsec;
    s.text = line.substr(colon + 1);
    return s;
}

namespace {

void json_escape(std::string &s, unsigned u) {
    std::array<char, 8> esc{};
    std::snprintf(esc.data(), esc.size(), "\\u%04x", u);
    s += esc.data();
}

// Appends one character of a JSON string that is ASCII or a UTF-8 sequence already checked.
void json_char(std::string &s, char c) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
        s += '\\';
        s += c;
    } else if (c == '\n') {
        s += "\\n";
    } else if (u < 0x20 || u == 0x7f) {
        json_escape(s, u);
    } else {
        s += c;
    }
}

// The length of the well-formed UTF-8 sequence at the start of `t`, or, when there is none, the
// negated length of its maximal ill-formed part (at least 1), which counts as one U+FFFD.
int utf8_sequence(std::string_view t) {
    const auto b = static_cast<unsigned char>(t[0]);
    if (b < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned low = 0x80, high = 0xBF; // the second byte's range
    if (b >= 0xC2 && b <= 0xDF) {
        length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        length = 3;
        low = b == 0xE0 ? 0xA0 : 0x80;  // no overlong form
        high = b == 0xED ? 0x9F : 0xBF; // no surrogate
    } else if (b >= 0xF0 && b <= 0xF4) {
        length = 4;
        low = b == 0xF0 ? 0x90 : 0x80;  // no overlong form
        high = b == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (static_cast<std::size_t>(k) >= t.size()) {
            return -k;
        }
        const auto c = static_cast<unsigned char>(t[static_cast<std::size_t>(k)]);
        if (c < (k == 1 ? low : 0x80u) || c > (k == 1 ? high : 0xBFu)) {
            return -k;
        }
    }
    return length;
}

} // namespace

// A JSON string of a text: well-formed UTF-8 is kept, each ill-formed part becomes U+FFFD, and
// control characters are escaped, so the object is valid JSON whatever the datagram holds.
std::string json_text(std::string_view text) {
    std::string s = "\"";
    while (!text.empty()) {
        const int n = utf8_sequence(text);
        if (n == 1) {
            json_char(s, text[0]);
        } else if (n > 1) {
            s.append(text.substr(0, static_cast<std::size_t>(n)));
        } else {
            s += "\xEF\xBF\xBD";
        }
        text.remove_prefix(static_cast<std::size_t>(n > 0 ? n : -n));
    }
    return s + "\"";
}

// A JSON string of bytes: each byte is the character of the same number, U+0000 to U+00FF,
// written in ASCII, so that encoding the string as ISO 8859-1 gives the bytes back.
std::string json_bytes(std::string_view bytes) {
    std::string s = "\"";
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) {
            json_escape(s, u);
        } else {
            json_char(s, c);
        }
    }
    return s + "\"";
}

} // namespace drv::tools
