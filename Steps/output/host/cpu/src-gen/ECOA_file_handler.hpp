// Node-level file operations: the PINFO stream of a module instance (read and seek against a
// tracked position) and a module's warm-context files.
#pragma once

#include <cstdio>

#include "ECOA.hpp"

// Reads up to in_size bytes from the stream's current position into memory_address.
// *out_size is always written (0 when nothing was read). Returns 0 and adds *out_size to *index
// when at least one byte was read (a short read is a success); returns 8 with *index unchanged
// when there is no stream, at the end of the file or after a read error.
ECOA__return_status ECOA_read_file(std::FILE *file, ECOA__byte *memory_address,
                                   ECOA__uint32 in_size, ECOA__uint32 *out_size,
                                   ECOA__uint32 *index);

// Moves the stream to offset from the start (whence 0), the tracked position (1) or the end (2),
// with 32-bit unsigned arithmetic so that a target before the start wraps and is refused.
// Returns 0 and sets *index to the target; 10 when the target lies outside 0..*current_file_size;
// 8 when there is no stream, whence is not 0, 1 or 2, or the stream could not be repositioned.
// On any non-zero status neither the stream nor *index changes.
ECOA__return_status ECOA_seek_file(std::FILE *file, ECOA__int32 offset,
                                   ECOA__seek_whence_type whence, ECOA__uint32 *index,
                                   ECOA__uint32 *current_file_size);

// Create or truncate filename and write contextSize zero bytes (respectively the bytes at
// warm_context). 0 when at least one byte was written, else 1 (also when it cannot be opened).
ECOA__return_status ECOA_write_zeroed_context(const char *filename, ECOA__uint32 contextSize);
ECOA__return_status ECOA_write_context(const char *filename, const void *warm_context,
                                       ECOA__uint32 contextSize);
// Reads up to contextSize bytes of filename into warm_context. 0 when at least one byte was
// read, else 1 (also when it cannot be opened).
ECOA__return_status ECOA_get_context(const char *filename, void *warm_context,
                                     ECOA__uint32 contextSize);
