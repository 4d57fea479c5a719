// How many threads a conversion's parallel steps use, and the helper
// threads they run on.
#include "imagelib.h"
#include "testing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>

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

// Cleared by img_set_sse41(false).
static bool sse41_allowed = true;

void img_set_sse41(bool allowed) { sse41_allowed = allowed; }

bool img_has_sse41(void) {
#if defined(__x86_64__) || defined(__i386__)
    return sse41_allowed && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

// The helper threads: kept from one use to the next, as workers 1 and up
// beside the calling thread (worker 0). The reduction's steps, the line
// encoders and the prefault all run on them. `-colors 256 -nodither` on a
// 6 MP photograph runs 24 reduction steps (strace counted the threads),
// most of a millisecond or less, and starting and joining a thread took
// 30 to 40 microseconds here (in a loop), with the helper starting its
// share late: kept, the whole conversion took 58.6 ms instead of 59.6
// (medians of 21 alternating runs). Started on first use; never freed, as
// one may still be waiting when the process exits.
//
// Woken through a condition variable, a helper started its share 30 to
// 100 microseconds after the step was posted, and a caller done first
// waited as long again to hear that the helper was done. So each side
// first watches for the other a while (HELPER_SPIN, CALLER_SPIN), giving
// way to any other thread that would run on its processor, and sleeps
// only after that. On the 6 MP photograph, -colors 256 -nodither, medians
// of 151 alternating whole runs: the reduction 46.9 ms instead of 48.9,
// the whole 69.3 instead of 70.2 (a later build: the figures above are
// from an earlier one); watching 1 ms and 0.5 ms instead, the reduction
// took 46.3 ms and the encoding 3.1 instead of 2.2.
static const std::chrono::microseconds HELPER_SPIN(200);
static const std::chrono::microseconds CALLER_SPIN(200);

// Starts run(arg) on a new thread, stored in *thread. Returns false,
// *thread untouched, when the system refuses a thread: std::thread says so
// only by throwing, and this is the one place that catches it.
template <class Run, class Arg> static bool start_thread(std::thread* thread, Run run, Arg arg) {
    try {
        *thread = std::thread(run, arg);
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// One kept helper thread and the job posted to it.
struct Helper {
    std::mutex lock;
    std::condition_variable wake, done;
    // The job, written by its caller before `posted` is set.
    void (*run)(void* context, int worker);
    void* context;
    int worker;
    std::atomic<bool> posted{false};   // a job waits for the helper
    std::atomic<bool> finished{false}; // the helper returned from the job
};

// The most helper threads kept: a step on three workers (the most the
// tests force; the program asks for two) while the prefault holds one.
// A caller that finds none free does the work on the threads it has.
static const int HELPERS_MAX = 4;

struct HelperPool {
    std::mutex lock;
    Helper helpers[HELPERS_MAX];
    bool busy[HELPERS_MAX] = {};    // a caller has the helper (under `lock`)
    bool started[HELPERS_MAX] = {}; // (under `lock`)
};

static HelperPool* pool = new HelperPool;

// A child of fork() has no helper thread: it starts afresh. The parent's
// pool, whose locks its threads may have held, is kept aside; a job
// started before the fork is not waited for in the child.
static HelperPool* parents_pool = nullptr;
static void forget_helpers_in_child(void) {
    parents_pool = pool;
    pool = new HelperPool;
}

// Tells the processor that this thread is waiting in a loop.
static inline void spin_pause(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Watches `ready` for up to `spin`, then sleeps on `signal` until it holds.
// Whoever makes it hold takes `lock` after doing so and then notifies
// `signal`, so that a sleeper cannot miss it.
template <typename Ready>
static void wait_for(std::mutex& lock, std::condition_variable& signal,
                     std::chrono::microseconds spin, Ready ready) {
    const auto until = std::chrono::steady_clock::now() + spin;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) {
            std::unique_lock<std::mutex> hold(lock);
            signal.wait(hold, ready);
            return;
        }
        for (int k = 0; k < 16 && !ready(); k++) spin_pause();
        // Another thread that would run on this processor goes first.
        std::this_thread::yield();
    }
}

// Tells whoever waits in wait_for on `signal` that its condition holds.
static void notify(std::mutex& lock, std::condition_variable& signal) {
    { std::lock_guard<std::mutex> hold(lock); }
    signal.notify_one();
}

static void helper_main(Helper* h) {
    for (;;) {
        wait_for(h->lock, h->wake, HELPER_SPIN,
                 [h] { return h->posted.load(std::memory_order_acquire); });
        h->posted.store(false, std::memory_order_relaxed);
        h->run(h->context, h->worker);
        h->finished.store(true, std::memory_order_release);
        notify(h->lock, h->done);
    }
}

// Takes a free helper for one job, starting its thread the first time;
// -1 when none is free or the system refuses the thread.
static int take_helper(HelperPool* p) {
    std::lock_guard<std::mutex> hold(p->lock);
    for (int k = 0; k < HELPERS_MAX; k++) {
        if (p->busy[k]) continue;
        if (!p->started[k]) {
            std::thread thread;
            if (!start_thread(&thread, helper_main, &p->helpers[k])) return -1;
            thread.detach();
            static bool watching_forks = false;
            if (!watching_forks) {
                pthread_atfork(nullptr, nullptr, forget_helpers_in_child);
                watching_forks = true;
            }
            p->started[k] = true;
        }
        p->busy[k] = true;
        return k;
    }
    return -1;
}

int img_start_helpers(ImgHelpers* helpers, int count, void (*run)(void* context, int worker),
                      void* context) {
    HelperPool* p = pool;
    helpers->pool = p;
    helpers->count = 0;
    if (count > IMG_HELPERS_MAX) count = IMG_HELPERS_MAX;
    while (helpers->count < count) {
        const int k = take_helper(p);
        if (k < 0) break;
        Helper* h = &p->helpers[k];
        h->run = run;
        h->context = context;
        h->worker = helpers->count + 1;
        h->finished.store(false, std::memory_order_relaxed);
        h->posted.store(true, std::memory_order_release);
        notify(h->lock, h->wake);
        helpers->taken[helpers->count++] = k;
    }
    return helpers->count;
}

void img_wait_helpers(ImgHelpers* helpers) {
    HelperPool* p = static_cast<HelperPool*>(helpers->pool);
    // Started before a fork: in the child no thread runs the job.
    if (p != pool) helpers->count = 0;
    for (int i = 0; i < helpers->count; i++) {
        Helper* h = &p->helpers[helpers->taken[i]];
        wait_for(h->lock, h->done, CALLER_SPIN,
                 [h] { return h->finished.load(std::memory_order_acquire); });
        std::lock_guard<std::mutex> hold(p->lock);
        p->busy[helpers->taken[i]] = false;
    }
    helpers->count = 0;
}

int img_busy_helpers(void) {
    HelperPool* p = pool;
    std::lock_guard<std::mutex> hold(p->lock);
    int busy = 0;
    for (int k = 0; k < HELPERS_MAX; k++) busy += p->busy[k];
    return busy;
}

// What the workers of one img_run_tasks call share.
struct TaskQueue {
    int tasks;
    std::atomic<int> next; // the next task to claim
    void (*run)(void* context, int task, int worker);
    void* context;
};

// Claims tasks in turn and runs them until none is left.
static void run_queue(void* context, int worker) {
    TaskQueue* queue = static_cast<TaskQueue*>(context);
    for (;;) {
        const int task = queue->next.fetch_add(1, std::memory_order_relaxed);
        if (task >= queue->tasks) return;
        queue->run(queue->context, task, worker);
    }
}

void img_run_tasks(int tasks, int workers, void (*run)(void* context, int task, int worker),
                   void* context) {
    if (tasks <= 0) return;
    TaskQueue queue;
    queue.tasks = tasks;
    queue.next.store(0, std::memory_order_relaxed);
    queue.run = run;
    queue.context = context;
    if (workers > tasks) workers = tasks;
    ImgHelpers helpers;
    // Without a helper the tasks go to the workers already running.
    img_start_helpers(&helpers, workers - 1, run_queue, &queue);
    run_queue(&queue, 0);
    img_wait_helpers(&helpers);
}
