// The PINFO reader: any file content through the module's START entry point, which reads it
// through the real container and the node's file read, and parses it.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "Drovane_main.hpp"
#include "doubles/pinfo_controller.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file is the same as no bytes to read.
    static const std::uint8_t nothing = 0;
    std::FILE *file = size > 0 ? fmemopen(const_cast<std::uint8_t *>(data), size, "rb")
                               : fmemopen(const_cast<std::uint8_t *>(&nothing), 1, "rb");
    if (file == nullptr) {
        return 0;
    }
    if (size == 0) {
        std::fgetc(file); // at the end: the read finds nothing
    }
    pinfo_double::use_file(file, static_cast<ECOA__uint32>(size));
    Drovane_main__context context{};
    Drovane_main__START__received(&context);
    pinfo_double::use_file(nullptr, 0);
    std::fclose(file);
    return 0;
}
