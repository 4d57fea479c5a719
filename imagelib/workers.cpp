// How many threads a conversion's parallel steps use.
#include "imagelib.h"
#include "testing.h"
#include "threads.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <utility>
#include <vector>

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

// Cleared by img_set_avx512_bytes(false).
static bool avx512_bytes_allowed = true;

void img_set_avx512_bytes(bool allowed) { avx512_bytes_allowed = allowed; }

bool img_has_avx512_bytes(void) {
#if defined(__x86_64__)
    // The compiler's run-time answers take the operating system's support
    // for the 512-bit registers into account, not only the processor's.
    return avx512_bytes_allowed && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
#else
    return false;
#endif
}

// What the workers of one img_run_tasks call share.
struct TaskQueue {
    int tasks;
    std::atomic<int> next; // the next task to claim
    void (*run)(void* context, int task, int worker);
    void* context;
};

// Claims tasks in turn and runs them until none is left.
static void run_queue(TaskQueue* queue, int worker) {
    for (;;) {
        const int task = queue->next.fetch_add(1, std::memory_order_relaxed);
        if (task >= queue->tasks) return;
        queue->run(queue->context, task, worker);
    }
}

// A helper thread kept from one img_run_tasks call to the next, as worker
// 1: `-colors 256 -nodither` on a 6 MP photograph runs 24 steps (strace
// counted the threads), most of a millisecond or less, and starting and
// joining a thread took 30 to 40 microseconds here (in a loop), with the
// helper starting its share late. The whole conversion took 58.6 ms
// instead of 59.6 (medians of 21 alternating runs). Started on first use;
// never freed, as it may still be waiting when the process exits. A call
// with more than two workers, or while another call has the helper,
// starts threads of its own as before.
//
// Woken through a condition variable, the helper started its share 30 to
// 100 microseconds after the step was posted, and a caller done first
// waited as long again to hear that the helper was done. So each side
// first watches for the other a while (HELPER_SPIN, CALLER_SPIN), giving
// way to any other thread that would run on its processor, and sleeps
// only after that. The watch costs the steps that follow on threads of
// their own (the encoding) a little. On the 6 MP photograph, -colors 256
// -nodither, medians of 151 alternating whole runs: the reduction 46.9 ms
// instead of 48.9, the encoding 2.2 instead of 1.8, the whole 69.3 instead
// of 70.2; watching 1 ms and 0.5 ms instead, the reduction took 46.3 ms
// and the encoding 3.1.
static const std::chrono::microseconds HELPER_SPIN(200);
static const std::chrono::microseconds CALLER_SPIN(200);

struct TaskHelper {
    std::mutex lock;
    std::condition_variable wake, done;
    // The step being helped with, posted by its caller; cleared by the
    // helper before it says it is done.
    std::atomic<TaskQueue*> queue{nullptr};
    std::atomic<bool> finished{false}; // the helper is done with its step
    bool busy = false;                 // a caller has the helper (under `lock`)
    bool started = false;              // (under `lock`)
};

static TaskHelper* task_helper = new TaskHelper;

// A child of fork() has no helper thread: it starts afresh. The parent's
// helper state, whose lock the helper may have held, is kept aside.
static TaskHelper* parents_task_helper = nullptr;
static void forget_task_helper_in_child(void) {
    parents_task_helper = task_helper;
    task_helper = new TaskHelper;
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

static void task_helper_main(TaskHelper* h) {
    for (;;) {
        wait_for(h->lock, h->wake, HELPER_SPIN,
                 [h] { return h->queue.load(std::memory_order_acquire) != nullptr; });
        run_queue(h->queue.load(std::memory_order_relaxed), 1);
        h->queue.store(nullptr, std::memory_order_relaxed);
        h->finished.store(true, std::memory_order_release);
        notify(h->lock, h->done);
    }
}

// Takes the kept helper for one call, starting it the first time; false
// when another call has it or the system refuses the thread.
static bool take_task_helper(void) {
    TaskHelper* h = task_helper;
    std::lock_guard<std::mutex> hold(h->lock);
    if (h->busy) return false;
    if (!h->started) {
        std::thread thread;
        if (!img_start_thread(&thread, task_helper_main, h)) return false;
        thread.detach();
        static bool watching_forks = false;
        if (!watching_forks) {
            pthread_atfork(nullptr, nullptr, forget_task_helper_in_child);
            watching_forks = true;
        }
        h->started = true;
    }
    h->busy = true;
    return true;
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
    if (workers == 2 && take_task_helper()) {
        TaskHelper* h = task_helper;
        h->finished.store(false, std::memory_order_relaxed);
        h->queue.store(&queue, std::memory_order_release);
        notify(h->lock, h->wake);
        run_queue(&queue, 0);
        wait_for(h->lock, h->done, CALLER_SPIN,
                 [h] { return h->finished.load(std::memory_order_acquire); });
        std::lock_guard<std::mutex> hold(h->lock);
        h->busy = false;
        return;
    }
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<size_t>(workers));
    for (int w = 1; w < workers; w++) {
        // Without a thread the tasks go to the workers already running.
        std::thread helper;
        if (!img_start_thread(&helper, run_queue, &queue, w)) break;
        helpers.push_back(std::move(helper));
    }
    run_queue(&queue, 0);
    for (std::thread& t : helpers) t.join();
}
