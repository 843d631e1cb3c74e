/*
 * The four module entry points each pass their own enum value to entered(), which uses it as the
 * index into the counter and hook arrays. One mutex guards both arrays. Each count is followed by
 * a notification, so that wait_for_calls() checks its target again.
 */
#include "doubles/counting_module.hpp"

#include <array>
#include <condition_variable>
#include <mutex>

#include "Drovane_main.hpp"

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
std::array<int, 4> g_calls{};
std::array<std::function<void(Drovane_main__context *)>, 4> g_hooks{};

void entered(counting_module::Entry entry, Drovane_main__context *context) {
    std::function<void(Drovane_main__context *)> hook;
    {
        std::lock_guard lock(g_mutex);
        ++g_calls[entry];
        // The hook is copied under the lock but run after its release: it may then call calls() or
        // set_hook(), which take the same non-recursive mutex, and a blocking hook does not hold
        // up waiters.
        hook = g_hooks[entry];
    }
    g_changed.notify_all();
    if (hook) {
        hook(context);
    }
}

} // namespace

namespace counting_module {

void set_hook(Entry entry, std::function<void(Drovane_main__context *)> hook) {
    std::lock_guard lock(g_mutex);
    g_hooks[entry] = std::move(hook);
}

int calls(Entry entry) {
    std::lock_guard lock(g_mutex);
    return g_calls[entry];
}

bool wait_for_calls(Entry entry, int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_changed.wait_for(lock, limit, [&] { return g_calls[entry] >= n; });
}

} // namespace counting_module

void Drovane_main__INITIALIZE__received(Drovane_main__context *context) {
    entered(counting_module::INITIALIZE, context);
}
void Drovane_main__START__received(Drovane_main__context *context) {
    entered(counting_module::START, context);
}
void Drovane_main__STOP__received(Drovane_main__context *context) {
    entered(counting_module::STOP, context);
}
void Drovane_main__SHUTDOWN__received(Drovane_main__context *context) {
    entered(counting_module::SHUTDOWN, context);
}
