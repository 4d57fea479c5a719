// How many threads a conversion's parallel steps use.
#include "imagelib.h"
#include "testing.h"

#include <sched.h>

// The most threads any step uses. This machine class has two cores, and two
// is the only count measured; each thread also brings its own buffers, which
// count against the memory budget of a few tenths of a byte per pixel above
// the image itself.
static const int WORKERS_MAX = 2;

// Set by img_set_worker_count; 0: follow the CPU affinity.
static int forced_workers = 0;

void img_set_worker_count(int count) {
    if (count < 0) img_error("internal error: negative worker count %d", count);
    forced_workers = count;
}

int img_worker_count(void) {
    if (forced_workers > 0) return forced_workers;
    // The CPUs this process may run on, not the machine's: under `taskset
    // -c 0` or a container's CPU set a second thread would only take turns.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int cpus = CPU_COUNT(&set);
    if (cpus < 1) return 1;
    return cpus < WORKERS_MAX ? cpus : WORKERS_MAX;
}
