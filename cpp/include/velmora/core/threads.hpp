#pragma once
// How many native threads the library's kernels may keep busy at once.
//
// A process alone may use every core it is allowed to run on. A process that is one of
// several workers of a search shares those cores with the others, and is given its share, so
// that the workers' threads together never outnumber the cores.

namespace velmora::core {

// The cores this process may run on (its CPU affinity where the system tells it), at least 1.
int available_cores();

// The most threads a kernel may keep busy: the budget set last, or available_cores().
int thread_budget();

// Sets the budget (at least 1); 0 returns to available_cores().
void set_thread_budget(int threads);

}  // namespace velmora::core
