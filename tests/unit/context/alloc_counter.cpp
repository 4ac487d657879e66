/*
 * Replaces the global operator new and both forms of delete with malloc and free, counting every
 * new while g_counting is set.
 */
#include "alloc_counter.hpp"

#include <cstdlib>
#include <new>

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};

void* operator new(std::size_t n) {
  if (g_counting) ++g_allocations;
  // A zero-byte request asks malloc for one byte, and a null result throws bad_alloc instead of
  // returning null.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
