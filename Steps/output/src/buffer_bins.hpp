// Fixed bins of one size for the message-format library, made at start-up and handed out and
// back without the heap. Taking and giving back may happen on any thread; making more bins is
// for start-up only, and may happen while another thread takes and gives back.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace drv::eli_bins {

// No bin: every bin is out, or a buffer is of none.
constexpr std::uint32_t kNoBin = UINT32_MAX;
// The least page size of the targets: touching every this many bytes touches every page.
constexpr std::size_t kPageSize = 4096;

template <std::size_t Capacity> class Buffer_Bins {
  public:
    using Bin = unsigned char *;

    // Bins of `size` bytes until there are `count` (at most Capacity): more memory once at
    // start-up, never given back. False when the memory cannot be had.
    bool make(std::uint32_t count, std::size_t size) {
        std::uint32_t made = made_.load(std::memory_order_relaxed);
        if (count > Capacity) {
            count = Capacity;
        }
        if (count <= made) {
            return true;
        }
        auto *memory = static_cast<unsigned char *>(std::malloc((count - made) * size));
        if (memory == nullptr) {
            return false;
        }
        // Touched now, so that every page is the process's from start-up: a real-time thread
        // never takes a page fault on a bin later, and what the process holds stays what it
        // held at start-up whatever number of partial messages a flood makes it keep.
        // A store through a volatile pointer on each page: a zeroing the compiler could fold
        // into a calloc, whose fresh pages the C library would leave untouched.
        const std::size_t bytes = (count - made) * size;
        volatile unsigned char *const page = memory;
        for (std::size_t at = 0; at < bytes; at += kPageSize) {
            page[at] = 0;
        }
        for (std::uint32_t i = made; i < count; ++i) {
            bins_[i] = memory + (i - made) * size;
        }
        made_.store(count, std::memory_order_release);
        return true;
    }

    std::uint32_t made() const { return made_.load(std::memory_order_acquire); }

    // A free bin's index, or kNoBin when every bin is out.
    std::uint32_t take() {
        const std::uint32_t made = made_.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < made; ++i) {
            if (!taken_[i].load(std::memory_order_relaxed) &&
                !taken_[i].exchange(true, std::memory_order_acquire)) {
                return i;
            }
        }
        return kNoBin;
    }

    Bin at(std::uint32_t index) const {
        // An element of a std::array of pointers, which cppcheck takes for an integer.
        // cppcheck-suppress CastIntegerToAddressAtReturn
        return bins_[index];
    }

    void give_back(std::uint32_t index) { taken_[index].store(false, std::memory_order_release); }

    // The index of the bin that starts at `buffer`, or kNoBin for a buffer of no bin.
    std::uint32_t index_of(const unsigned char *buffer) const {
        const std::uint32_t made = made_.load(std::memory_order_acquire);
        for (std::uint32_t i = 0; i < made; ++i) {
            if (bins_[i] == buffer) {
                return i;
            }
        }
        return kNoBin;
    }

  private:
    std::array<Bin, Capacity> bins_{};
    std::array<std::atomic<bool>, Capacity> taken_{};
    std::atomic<std::uint32_t> made_{0};
};

} // namespace drv::eli_bins
