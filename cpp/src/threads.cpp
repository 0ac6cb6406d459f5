/*
 * Keeps one process-wide thread budget: set_thread_budget stores a count, and thread_budget
 * returns it, or the usable core count while the stored count is zero.
 */
#include "velmora/core/threads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace velmora::core {

namespace {
std::atomic<int> budget{0};
}  // namespace

int available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  // On Linux, counts only the CPUs this process's affinity lets it run on; otherwise
  // hardware_concurrency, which may report 0, is raised to at least 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
#endif
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int thread_budget() {
  const int set = budget.load(std::memory_order_relaxed);
  return set > 0 ? set : available_cores();
}

// Negative counts store 0, which brings back the core-count default.
void set_thread_budget(int threads) { budget.store(std::max(0, threads), std::memory_order_relaxed); }

}  // namespace velmora::core
