/*
 * Wraps stdio for two uses: reading and seeking an open stream while tracking its position in
 * *index, and writing or loading whole context files by name. The stream functions work on a FILE
 * and an index owned by the caller, and the index must match the stream's real position between
 * calls. The context functions open and close their file within one call and keep nothing.
 */
#include "ECOA_file_handler.hpp"

#include <array>

namespace {

constexpr std::size_t ZERO_CHUNK = 512;

// Origins of the stream in the order of ECOA__seek_whence_type.
constexpr std::array<int, 3> STREAM_ORIGIN = {SEEK_SET, SEEK_CUR, SEEK_END};
// whence is used directly as an index into STREAM_ORIGIN, so a change in the enum's values must
// stop the build.
static_assert(ECOA__seek_whence_type_SEEK_SET == 0 && ECOA__seek_whence_type_SEEK_CUR == 1 &&
              ECOA__seek_whence_type_SEEK_END == 2);

} // namespace

ECOA__return_status ECOA_read_file(std::FILE *file, ECOA__byte *memory_address,
                                   ECOA__uint32 in_size, ECOA__uint32 *out_size,
                                   ECOA__uint32 *index) {
    *out_size = 0;
    if (file != nullptr) {
        *out_size = static_cast<ECOA__uint32>(std::fread(memory_address, 1, in_size, file));
    }
    // End of file, a read error, a null stream and an in_size of 0 all end here and are not told
    // apart.
    if (*out_size == 0) {
        return ECOA__return_status_NO_DATA;
    }
    *index += *out_size;
    return ECOA__return_status_OK;
}

ECOA__return_status ECOA_seek_file(std::FILE *file, ECOA__int32 offset,
                                   ECOA__seek_whence_type whence, ECOA__uint32 *index,
                                   ECOA__uint32 *current_file_size) {
    // The whence bound also protects the STREAM_ORIGIN lookup below.
    if (file == nullptr || whence >= STREAM_ORIGIN.size()) {
        return ECOA__return_status_NO_DATA;
    }
    // Unsigned on purpose: a target before the start wraps to a huge value and fails the bound.
    const auto uoffset = static_cast<ECOA__uint32>(offset);
    ECOA__uint32 target = 0;
    switch (whence) {
    case ECOA__seek_whence_type_SEEK_SET:
        if (offset < 0) {
            return ECOA__return_status_OUT_OF_FILE;
        }
        target = uoffset;
        break;
    case ECOA__seek_whence_type_SEEK_CUR:
        // From index 10, offset -4 wraps round to 6, while -20 gives 4294967286 and fails the size
        // test.
        target = *index + uoffset;
        break;
    default:
        target = *current_file_size + uoffset;
        break;
    }
    // A target equal to the size is allowed: it is the end position, where the next read finds no
    // data.
    if (target > *current_file_size) {
        return ECOA__return_status_OUT_OF_FILE;
    }
    // fseek moves from the stream's own position or end, not from the target computed above. The
    // index is set only after it succeeds.
    if (std::fseek(file, offset, STREAM_ORIGIN[whence]) != 0) {
        return ECOA__return_status_NO_DATA;
    }
    *index = target;
    return ECOA__return_status_OK;
}

ECOA__return_status ECOA_write_zeroed_context(const char *filename, ECOA__uint32 contextSize) {
    std::FILE *f = std::fopen(filename, "wb");
    if (f == nullptr) {
        return ECOA__return_status_WARM_CONTEXT_FAILED;
    }
    constexpr std::array<unsigned char, ZERO_CHUNK> zeros{};
    std::size_t written = 0;
    ECOA__uint32 left = contextSize;
    while (left > 0) {
        // A size of 1200 is written as 512, 512 and 176 bytes.
        const std::size_t chunk = left < zeros.size() ? left : zeros.size();
        const std::size_t n = std::fwrite(zeros.data(), 1, chunk, f);
        written += n;
        if (n != chunk) {
            break;
        }
        left -= static_cast<ECOA__uint32>(chunk);
    }
    std::fclose(f);
    // A contextSize of 0 leaves an empty file and reports failure, since no byte was written.
    return written > 0 ? ECOA__return_status_OK : ECOA__return_status_WARM_CONTEXT_FAILED;
}

ECOA__return_status ECOA_write_context(const char *filename, const void *warm_context,
                                       ECOA__uint32 contextSize) {
    std::FILE *f = std::fopen(filename, "wb");
    if (f == nullptr) {
        return ECOA__return_status_WARM_CONTEXT_FAILED;
    }
    const std::size_t written = std::fwrite(warm_context, 1, contextSize, f);
    std::fclose(f);
    return written > 0 ? ECOA__return_status_OK : ECOA__return_status_WARM_CONTEXT_FAILED;
}

ECOA__return_status ECOA_get_context(const char *filename, void *warm_context,
                                     ECOA__uint32 contextSize) {
    std::FILE *f = std::fopen(filename, "rb");
    if (f == nullptr) {
        return ECOA__return_status_WARM_CONTEXT_FAILED;
    }
    const std::size_t got = std::fread(warm_context, 1, contextSize, f);
    std::fclose(f);
    return got > 0 ? ECOA__return_status_OK : ECOA__return_status_WARM_CONTEXT_FAILED;
}
