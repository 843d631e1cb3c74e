// malloc that can be made to fail: linking drv_malloc_failing wraps every malloc call of the
// test program (-Wl,--wrap=malloc). Until fail_from_size is called it is the real malloc.
#pragma once

#include <cstddef>

namespace failing_malloc {
// From now on every request of `size` bytes or more returns null.
void fail_from_size(std::size_t size);
} // namespace failing_malloc
