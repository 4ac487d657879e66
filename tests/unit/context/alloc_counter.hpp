#pragma once

#include <atomic>
#include <cstddef>

// Counts the test binary's allocations while g_counting is set, to show that
// a refused check allocates nothing.
extern std::atomic<bool> g_counting;
extern std::atomic<std::size_t> g_allocations;
