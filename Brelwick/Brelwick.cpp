// Writes the PINFO data file of the module Drovane_main, every value fixed here, to
// "../Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat" relative to the working
// directory, or to the file that "--output FILE" names (the same bytes, written the same way).
// Success is silent; on any failure standard error says what went wrong, no partial file is
// left behind, and the exit status is 1. "--help" and "--version" print and write nothing else;
// any other argument is a usage error (exit status 2) and writes nothing.
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Drovane_main_pinfo_layout.hpp"
#include "byte_order.hpp"

namespace {

// The values are fixed at compile time and run through one buffer in memory: main has the
// arguments parsed, then fills in header, binary record and text in file order, and opens the
// output only once all three are ready. A formatting failure therefore leaves an existing file
// untouched. The record and the text are built from the same constants, so the two copies of the
// data agree.
constexpr const char *DEFAULT_OUTPUT_PATH =
    "../Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat";

constexpr int EXIT_USAGE = 2;

constexpr const char *USAGE =
    "Usage: Brelwick [--output FILE]\n"
    "       Brelwick --help | --version\n"
    "Writes the 116-byte PINFO data file of the module Drovane_main, replacing any file there:\n"
    "by default ../Steps/4-ComponentImplementations/Drovane/Pinfo/Drovane.dat relative to the\n"
    "working directory. It prints nothing on success.\n"
    "\n"
    "  --output FILE  write FILE instead, for example\n"
    "                 /etc/drovane/DeployedPinfo/Drovane/Drovane.dat on the target\n"
    "  --help         print this text and exit\n"
    "  --version      print the version and exit\n";

constexpr unsigned MAJOR_VERSION = 1;
constexpr unsigned MINOR_VERSION = 200;
constexpr std::uint32_t REF_NO = 1234;
constexpr std::uint32_t SECONDS = 1487328082; // a fixed time stamp, not the time of the run
constexpr std::uint32_t NANOSECONDS = 133172600;
constexpr std::uint32_t CURRENT_SIZE = 2;
// The eight elements not listed are zero.
constexpr std::array<float, pinfo_layout::ELEMENT_COUNT> ELEMENTS = {1.2F, 2.3F};
// format_text indexes ELEMENTS up to CURRENT_SIZE without a check of its own, so a larger count
// must not compile.
static_assert(CURRENT_SIZE <= ELEMENTS.size());

// Includes the terminator snprintf writes, so the longest text that fits is 255 characters.
constexpr std::size_t MAX_TEXT = 256;
using File_Bytes = std::array<unsigned char, pinfo_layout::TEXT_OFFSET + MAX_TEXT>;

// Returns HEADER_SIZE, or 0 with out untouched. The zero bytes go through %c because a zero inside
// the format string would end it; snprintf still counts them: 5 + 1 + 11 + 1 + 2 = 20.
std::size_t format_header(File_Bytes &out) {
    // One byte more than the header, for the terminator, which is not copied to out.
    std::array<char, pinfo_layout::HEADER_SIZE + 1> header{};
    const int n = std::snprintf(header.data(), header.size(), "PINFO%cDrovane.dat%c%c%c", 0, 0,
                                static_cast<int>(MAJOR_VERSION), static_cast<int>(MINOR_VERSION));
    if (n != static_cast<int>(pinfo_layout::HEADER_SIZE)) {
        return 0;
    }
    std::memcpy(out.data(), header.data(), pinfo_layout::HEADER_SIZE);
    return pinfo_layout::HEADER_SIZE;
}

// Needs RECORD_SIZE writable bytes at record. All ten element slots are written, whatever
// CURRENT_SIZE is.
void store_record(unsigned char *record) {
    drv::store_le32(record + pinfo_layout::REF_NO, REF_NO);
    drv::store_le32(record + pinfo_layout::SECONDS, SECONDS);
    drv::store_le32(record + pinfo_layout::NANOSECONDS, NANOSECONDS);
    drv::store_le32(record + pinfo_layout::CURRENT_SIZE, CURRENT_SIZE);
    for (std::size_t i = 0; i < ELEMENTS.size(); ++i) {
        const float element = i < CURRENT_SIZE ? ELEMENTS[i] : 0.0F;
        // The cast keeps the float's bit pattern; a plain conversion to an integer would store 1.2
        // as 1.
        drv::store_le32(record + pinfo_layout::ELEMENTS + i * pinfo_layout::ELEMENT_SIZE,
                        std::bit_cast<std::uint32_t>(element));
    }
}

// Returns the length without the terminator, or 0 on failure. The values here give "1234,
// 1487328082, 133172600, 2, 1.2, 2.3", 40 characters.
std::size_t format_text(char *text, std::size_t capacity) {
    int n = std::snprintf(text, capacity, "%d, %u, %u, %d", static_cast<int>(REF_NO), SECONDS,
                          NANOSECONDS, static_cast<int>(CURRENT_SIZE));
    // A length equal to capacity already means a lost character, since the terminator needs a byte
    // too.
    if (n < 0 || static_cast<std::size_t>(n) >= capacity) {
        return 0;
    }
    std::size_t used = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < CURRENT_SIZE; ++i) {
        // Starts on the previous terminator and overwrites it. %g rounds to six significant
        // digits, which hides the float's inexactness: 1.2F prints as 1.2.
        n = std::snprintf(text + used, capacity - used, ", %g", static_cast<double>(ELEMENTS[i]));
        if (n < 0 || static_cast<std::size_t>(n) >= capacity - used) {
            return 0;
        }
        used += static_cast<std::size_t>(n);
    }
    return used;
}

int fail(const char *what, const char *path) {
    // Saved first, because the output call may change errno.
    const int error = errno;
    std::fprintf(stderr, "Brelwick: cannot %s %s: %s\n", what, path, std::strerror(error));
    return 1;
}

int usage_error(const char *what, const char *argument) {
    std::fprintf(stderr, "Brelwick: %s: %s (see Brelwick --help)\n", what, argument);
    return EXIT_USAGE;
}

// What the command line asks for: a file to write, or an exit status once it has printed.
struct Request {
    const char *outputPath = DEFAULT_OUTPUT_PATH;
    // Negative means carry on and write the file; main returns any other value at once.
    int exitStatus = -1;
};

// Works from left to right: the first --help, --version or error ends the scan, and the last
// --output wins. The path points into argv and is not copied.
Request parse_arguments(int argc, const char *const *argv) {
    Request request;
    constexpr const char *OUTPUT_OPTION = "--output";
    constexpr std::size_t OUTPUT_OPTION_LENGTH = 8;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(USAGE, stdout);
            // Flushing here turns a failed write of buffered output into exit status 1.
            request.exitStatus = std::fflush(stdout) == 0 ? 0 : 1;
            return request;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("Brelwick %s\n", DRV_PROJECT_VERSION);
            request.exitStatus = std::fflush(stdout) == 0 ? 0 : 1;
            return request;
        }
        if (std::strcmp(arg, OUTPUT_OPTION) == 0) {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                request.exitStatus = usage_error("the option needs a file name", arg);
                return request;
            }
            // Takes the next argument whatever it looks like, so "--output --help" names a file
            // "--help".
            request.outputPath = argv[++i];
        } else if (std::strncmp(arg, OUTPUT_OPTION, OUTPUT_OPTION_LENGTH) == 0 &&
                   arg[OUTPUT_OPTION_LENGTH] == '=') {
            // The name starts at index 9, after the eight option characters and the '='. Something
            // like "--outputs" fails the '=' test and ends as an unknown argument.
            if (arg[OUTPUT_OPTION_LENGTH + 1] == '\0') {
                request.exitStatus = usage_error("the option needs a file name", arg);
                return request;
            }
            request.outputPath = arg + OUTPUT_OPTION_LENGTH + 1;
        } else {
            request.exitStatus = usage_error("unknown argument", arg);
            return request;
        }
    }
    return request;
}

} // namespace

int main(int argc, char **argv) {
    const Request request = parse_arguments(argc, argv);
    if (request.exitStatus >= 0) {
        return request.exitStatus;
    }
    const char *const outputPath = request.outputPath;

    File_Bytes bytes{};
    if (format_header(bytes) != pinfo_layout::HEADER_SIZE) {
        std::fprintf(stderr, "Brelwick: cannot format the PINFO header\n");
        return 1;
    }
    store_record(bytes.data() + pinfo_layout::BINARY_OFFSET);
    std::array<char, MAX_TEXT> text{};
    const std::size_t textLength = format_text(text.data(), text.size());
    if (textLength == 0) {
        std::fprintf(stderr, "Brelwick: cannot format the PINFO text\n");
        return 1;
    }
    // The terminator stays out of the file, so total is 76 + 40 = 116 bytes.
    std::memcpy(bytes.data() + pinfo_layout::TEXT_OFFSET, text.data(), textLength);
    const std::size_t total = pinfo_layout::TEXT_OFFSET + textLength;

    // Binary mode: the bytes go out exactly as produced, without line-end translation.
    std::FILE *f = std::fopen(outputPath, "wb");
    if (f == nullptr) {
        return fail("create", outputPath);
    }
    // Cleared so that a nonzero value after fwrite does not stem from an earlier call.
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, total, f) == total;
    // Kept apart because fclose may overwrite errno.
    const int writeError = errno;
    // fclose flushes what stdio still buffers, so a full disk may show up only here.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        // A truncated file would pass the reader's header check; leave none.
        errno = !written && writeError != 0 ? writeError : errno;
        // Reports before remove, which could change errno.
        const int rc = fail(written ? "close" : "write", outputPath);
        std::remove(outputPath);
        return rc;
    }
    return 0;
}
