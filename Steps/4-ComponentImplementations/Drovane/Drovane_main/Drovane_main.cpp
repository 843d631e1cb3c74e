#include "Drovane_main.hpp"

#include <array>
#include <bit>
#include <cstdio>
#include <cstring>

#include "Drovane_main_pinfo_layout.hpp"
#include "byte_order.hpp"

namespace {

static_assert(pinfo_layout::RECORD_SIZE == sizeof(aLib__SomeType));
static_assert(pinfo_layout::ELEMENT_COUNT == aLib__AnArray_MAXSIZE);

// The first bytes of the file, zero beyond what was read, so every string in it is terminated.
constexpr std::size_t PINFO_BUFFER_SIZE = 184;
constexpr ECOA__uint32 PINFO_READ_SIZE = 128;
static_assert(PINFO_READ_SIZE < PINFO_BUFFER_SIZE);

constexpr std::size_t KEY_SIZE = 16;   // 15 characters and a terminator
constexpr std::size_t FILE_SIZE = 128; // 127 characters and a terminator

using Pinfo_Buffer = std::array<char, PINFO_BUFFER_SIZE>;

void print_value_line(Drovane_main__context *context, const aLib__SomeType &pinfoValue) {
    Drovane_main_container__print(
        context, "Drovane_main__START__received: pinfoValue.refNo = %d data[1] = %g\n",
        static_cast<int>(pinfoValue.refNo), static_cast<double>(pinfoValue.data.data[1]));
}

// A binary record cut short by the end of the buffer decodes as zero in its missing bytes.
aLib__SomeType decode_record(const Pinfo_Buffer &pinfo, std::size_t p) {
    std::array<unsigned char, pinfo_layout::RECORD_SIZE> bytes{};
    const std::size_t available = p < pinfo.size() ? pinfo.size() - p : 0;
    const std::size_t n = available < bytes.size() ? available : bytes.size();
    if (n > 0) {
        std::memcpy(bytes.data(), pinfo.data() + p, n);
    }
    aLib__SomeType value{};
    value.refNo = drv::load_le32(&bytes[pinfo_layout::REF_NO]);
    value.timeStamp.seconds = drv::load_le32(&bytes[pinfo_layout::SECONDS]);
    value.timeStamp.nanoseconds = drv::load_le32(&bytes[pinfo_layout::NANOSECONDS]);
    value.data.current_size = drv::load_le32(&bytes[pinfo_layout::CURRENT_SIZE]);
    for (std::size_t i = 0; i < pinfo_layout::ELEMENT_COUNT; ++i) {
        value.data.data[i] = std::bit_cast<ECOA__float32>(
            drv::load_le32(&bytes[pinfo_layout::ELEMENTS + i * pinfo_layout::ELEMENT_SIZE]));
    }
    return value;
}

// Overwrites the record with what the text at p gives. A scan that stops matching ends the
// parse; the fields it did match keep their new values.
void parse_text(const Pinfo_Buffer &pinfo, std::size_t p, aLib__SomeType &pinfoValue) {
    if (p >= pinfo.size()) {
        return;
    }
    int refNo = 0;
    unsigned seconds = 0;
    unsigned nanoseconds = 0;
    int currentSize = 0;
    int chars = 0;
    // The text's own formats. A number out of range is not detected (glibc stores the wrapped
    // value); the parse still stays inside the buffer, which is what matters here.
    // NOLINTNEXTLINE(cert-err34-c)
    const int matched = std::sscanf(pinfo.data() + p, "%d, %u, %u, %d%n", &refNo, &seconds,
                                    &nanoseconds, &currentSize, &chars);
    if (matched >= 1) {
        pinfoValue.refNo = static_cast<ECOA__uint32>(refNo);
    }
    if (matched >= 2) {
        pinfoValue.timeStamp.seconds = seconds;
    }
    if (matched >= 3) {
        pinfoValue.timeStamp.nanoseconds = nanoseconds;
    }
    if (matched < 4) {
        return;
    }
    pinfoValue.data.current_size = static_cast<ECOA__uint32>(currentSize);
    p += static_cast<std::size_t>(chars);

    // The array holds ten elements; a larger count cannot describe it.
    const ECOA__uint32 count = pinfoValue.data.current_size < aLib__AnArray_MAXSIZE
                                   ? pinfoValue.data.current_size
                                   : static_cast<ECOA__uint32>(aLib__AnArray_MAXSIZE);
    for (ECOA__uint32 i = 0; i < count && p < pinfo.size(); ++i) {
        float element = 0.0F;
        chars = 0;
        // NOLINTNEXTLINE(cert-err34-c): as above, the element's own format.
        if (std::sscanf(pinfo.data() + p, ", %g%n", &element, &chars) != 1) {
            return;
        }
        pinfoValue.data.data[i] = element;
        p += static_cast<std::size_t>(chars);
    }
}

// Scans one white-space-delimited token of at most (size - 1) characters at p into token and
// returns the position after it and the byte that ended it. Without a token, token is empty.
template <std::size_t N>
std::size_t scan_token(const Pinfo_Buffer &pinfo, std::size_t p, std::array<char, N> &token) {
    static_assert(N == KEY_SIZE || N == FILE_SIZE);
    token[0] = '\0';
    if (p >= pinfo.size()) {
        return p;
    }
    int chars = 0;
    int matched = 0;
    if constexpr (N == KEY_SIZE) {
        matched = std::sscanf(pinfo.data() + p, "%15s%n", token.data(), &chars);
    } else {
        matched = std::sscanf(pinfo.data() + p, "%127s%n", token.data(), &chars);
    }
    if (matched != 1) {
        token[0] = '\0';
        return pinfo.size();
    }
    return p + static_cast<std::size_t>(chars) + 1;
}

} // namespace

void Drovane_main__INITIALIZE__received(Drovane_main__context *) {}

void Drovane_main__START__received(Drovane_main__context *context) {
    aLib__String128 PINFOFileName{};
    Drovane_main_container__get_PINFOFile_value(context, &PINFOFileName);
    Drovane_main_container__print(context,
                                  "Drovane_main__START__received: property PINFOFile = %.*s\n",
                                  static_cast<int>(sizeof(PINFOFileName)), PINFOFileName);

    Pinfo_Buffer pinfo{};
    ECOA__uint32 size = 0;
    const ECOA__return_status erc = Drovane_main_container__read_myPINFOFile(
        context, reinterpret_cast<ECOA__byte *>(pinfo.data()), PINFO_READ_SIZE, &size);
    if (erc != ECOA__return_status_OK) {
        ECOA__log msg{};
        const int n = std::snprintf(msg.data, sizeof(msg.data), "read_myPINFOFile error code %d",
                                    static_cast<int>(erc));
        msg.current_size = n > 0 ? static_cast<ECOA__uint32>(n) : 0;
        Drovane_main_container__log_warning(context, msg);
    }

    std::array<char, KEY_SIZE> key{};
    std::array<char, FILE_SIZE> file{};
    std::size_t p = scan_token(pinfo, 0, key);
    p = scan_token(pinfo, p, file);

    if (std::strcmp(key.data(), pinfo_layout::KEY) != 0 ||
        std::strcmp(file.data(), pinfo_layout::FILE_NAME) != 0) {
        Drovane_main_container__print(
            context,
            "Drovane_main__START__received: invalid PINFO file.\n  key  = %s (should be "
            "'PINFO')\n  file = %s "
            "(should be 'Drovane.dat')\n",
            key.data(), file.data());
        return;
    }

    const auto byte_at = [&pinfo](std::size_t i) -> ECOA__uint8 {
        return i < pinfo.size() ? static_cast<ECOA__uint8>(pinfo[i]) : 0;
    };
    const ECOA__uint8 majVer = byte_at(p);
    const ECOA__uint8 minVer = byte_at(p + 1);
    p += 2;
    Drovane_main_container__print(
        context, "Drovane_main__START__received: reading PINFO from '%s', ver = %d.%d\n",
        file.data(), static_cast<int>(majVer), static_cast<int>(minVer));

    Drovane_main_container__print(context, "Reading the binary content...\n");
    aLib__SomeType pinfoValue = decode_record(pinfo, p);
    print_value_line(context, pinfoValue);
    p += pinfo_layout::RECORD_SIZE;

    Drovane_main_container__print(context, "Reading the ASCII content...\n");
    parse_text(pinfo, p, pinfoValue);
    print_value_line(context, pinfoValue);
}

void Drovane_main__STOP__received(Drovane_main__context *) {}

void Drovane_main__SHUTDOWN__received(Drovane_main__context *) {}
