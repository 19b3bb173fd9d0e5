#include "common/EnvHooks.h"

#include <atomic>

namespace {
std::atomic<const EnvHooks*> g_hooks{nullptr};
}

void SetEnvHooks(const EnvHooks* hooks) { g_hooks.store(hooks, std::memory_order_release); }

const EnvHooks* GetEnvHooks() { return g_hooks.load(std::memory_order_acquire); }
