// Hooks for test harnesses (fuzzers, benchmarks, the many-images test) that
// run many conversions in one process. The program itself never calls them.
#ifndef PCXENC_IMAGELIB_TESTING_H
#define PCXENC_IMAGELIB_TESTING_H

#include <cstddef>

// img_message prints nothing while quiet is on, as after the -quiet option.
void img_set_quiet(bool on);

// After img_error has printed its message it calls `hook` instead of
// ending the process; the hook must not return (it longjmps back into the
// harness). nullptr restores the normal exit.
void img_set_fatal_hook(void (*hook)(void));

// From now on, every block the library allocates is listed until it is
// released, so that img_release_all can find what a fatal error left
// behind. Off by default: a program's leaks then stay visible to leak
// checkers. Blocks allocated before the call are not listed.
void img_track_allocations(void);

// Releases every block kept until exit (img_keep_row, img_keep_heap, the
// images read) and, with tracking on, every other block not yet released.
void img_release_all(void);

// From now on img_worker_count returns `count` (1 or more: more than the
// CPUs is allowed, the threads then take turns), so that a test can compare
// one thread with two on any machine. 0 restores the CPU affinity's count.
void img_set_worker_count(int count);

// How many kept helper threads a job holds now (img_start_helpers, until
// img_wait_helpers gives them back): 0 when no thread of the library
// runs work.
int img_busy_helpers(void);

// img_set_sse41(false): from now on img_has_sse41 returns false, so that a
// test can compare the SSE4.1 road with the other on any machine.
// img_set_sse41(true) asks the processor again.
void img_set_sse41(bool allowed);

// From now on img_memory_budget returns `bytes`, so that a test can see a
// reader refuse a picture on any machine. 0 restores the machine's memory.
void img_set_memory_budget(size_t bytes);

#endif
