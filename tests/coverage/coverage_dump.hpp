// For test processes that end without exit() (_exit, _Exit): in coverage builds they write their
// coverage counters first, which exit() would have done; elsewhere it does nothing.
#pragma once

#if defined(DRV_COVERAGE)
extern "C" void __gcov_dump();
inline void coverage_dump() {
    __gcov_dump();
}
#else
inline void coverage_dump() {}
#endif
