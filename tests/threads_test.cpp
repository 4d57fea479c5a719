// The threaded encoding of the 24-bit road and the threaded color
// reduction: the same bytes on any number of threads, the thread count
// taken from the CPU affinity, and a write failure that ends the process
// cleanly while a helper thread runs.
#include "driver/command_line.h"
#include "driver/convert.h"
#include "imagelib/internal.h"
#include "imagelib/testing.h"
#include "pcx/pcx_writer.h"
#include "pcx_reader.h"
#include "test_support.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct LinesCase {
    const char* name;
    int cols, rows, colors;
    uint32_t maxval;
};

// Chunks hold 64 KiB of worst-case output, 6 bytes a pixel: many chunks of
// many lines, one line per chunk (wider than a chunk), a single chunk, and
// the three ways samples reach a byte (copied, divided by 257, a table).
const LinesCase LINES_CASES[] = {
    {"many chunks", 1000, 300, 5000, 255},
    {"a line wider than a chunk", 23000, 5, 5000, 65535},
    {"rescaled by table", 701, 97, 3000, 1000},
    {"one chunk", 40, 3, 100, 255},
    {"one pixel", 1, 1, 1, 255},
};

TEST(ThreadedLines, SameBytesOnAnyThreadCountAndDecodeBack) {
    for (const LinesCase& c : LINES_CASES) {
        TestImage img = make_image(c.cols, c.rows, c.colors, true, c.maxval, 17);
        std::vector<uint8_t> one;
        for (int workers : {1, 2, 3}) {
            img_set_worker_count(workers);
            std::vector<uint8_t> have = capture_stdout(
                [&] { write_truecolor_image(img.rows_view(), c.cols, c.rows, c.maxval, 0, 0); });
            if (workers == 1) {
                one = have;
                DecodedPcx d = decode_pcx(have);
                ASSERT_TRUE(d.error.empty()) << c.name << ": " << d.error;
                EXPECT_TRUE(d.rgb == expected_rgb(img)) << c.name << ": pixels differ";
            } else {
                // EXPECT_TRUE: a multi-megabyte diff helps nobody.
                EXPECT_TRUE(have == one) << c.name << ": " << workers << " threads, " << have.size()
                                         << " bytes, one thread " << one.size();
            }
        }
    }
    img_set_worker_count(0);
}

TEST(ThreadedLines, WorkerCountFollowsTheAffinity) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    int cpus = CPU_COUNT(&saved);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &saved)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    int have_one = img_worker_count();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(have_one, 1);
    EXPECT_EQ(img_worker_count(), cpus >= 2 ? 2 : 1) << cpus << " CPUs";
    img_set_worker_count(3);
    EXPECT_EQ(img_worker_count(), 3);
    img_set_worker_count(0);
}

// Pictures for the reduction, each taking a road of its own: a smooth
// photograph-like field (the passes on the pixels go over its colors,
// counted once), noise of a color a pixel (too many colors to count on
// every row: counted on every other row; more still: the passes go over
// the pixels), a page of near-white paper and near-black strokes (the dead
// zones hold it), and a picture above a million pixels (the palette is
// chosen on a sample of its rows).
enum class Kind { smooth, noise, page };

TestImage reduction_picture(Kind kind, int cols, int rows, uint32_t seed) {
    TestImage img(cols, rows, 255);
    SplitMix rng{seed};
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < cols; x++) {
            Pixel p;
            if (kind == Kind::noise) {
                p = {rng.below(256), rng.below(256), rng.below(256)};
            } else if (kind == Kind::page) {
                const bool ink = (x / 3 + y / 7) % 5 == 0;
                const uint32_t base = ink ? 20 : 238;
                p = {base + rng.below(9), base + rng.below(9), base + rng.below(9)};
            } else {
                const uint32_t n = rng.below(12);
                p = {(x * 200 / cols + n) % 256, (y * 230 / rows + n / 2) % 256,
                     ((x + 2 * y) * 255 / (cols + 2 * rows) + rng.below(6)) % 256};
            }
            img.at(x, y) = p;
        }
    return img;
}

// A 256-entry swatch for -map: a 16 x 16 picture, its pixels the palette.
std::string map_swatch() {
    TestImage swatch(16, 16, 255);
    SplitMix rng{99};
    for (Pixel& p : swatch.pixels) p = {rng.below(256), rng.below(256), rng.below(256)};
    return write_temp_file("threads_map.ppm", to_ppm_raw(swatch));
}

// One, two and three threads, and two on the mapping built without SSE4.1
// (the same as the others on a processor without it).
TEST(ThreadedReduction, SameBytesOnOneTwoAndThreeThreadsWithAndWithoutSse41) {
    const std::string swatch = map_swatch();
    struct Case {
        const char* what;
        Kind kind;
        int cols, rows;
        int colors; // -colors N; 0: none
        bool nodither;
        bool mono;
        bool map;
    };
    // Enough rows for several bands of error diffusion (six bands of 100
    // to 137 rows here, three to a task) and enough pixels that
    // every step takes a second thread.
    const Case cases[] = {
        {"smooth, -colors 256", Kind::smooth, 700, 600, 256, false, false, false},
        {"smooth, -colors 256 -nodither", Kind::smooth, 700, 600, 256, true, false, false},
        {"smooth, -colors 16", Kind::smooth, 700, 600, 16, false, false, false},
        {"smooth, -colors 16 -nodither", Kind::smooth, 700, 600, 16, true, false, false},
        {"smooth, -map of 256", Kind::smooth, 700, 600, 0, false, false, true},
        {"noise, -colors 256", Kind::noise, 620, 530, 256, false, false, false},
        {"noise, -colors 64 -nodither", Kind::noise, 620, 530, 64, true, false, false},
        {"noise over every other row, -colors 256", Kind::noise, 800, 530, 256, false, false,
         false},
        {"page, -mono", Kind::page, 500, 700, 0, false, true, false},
        {"page, -colors 2", Kind::page, 500, 700, 2, false, false, false},
        {"over a million pixels, -colors 256", Kind::smooth, 1300, 820, 256, false, false, false},
    };
    img_set_quiet(true);
    for (const Case& c : cases) {
        const TestImage picture = reduction_picture(c.kind, c.cols, c.rows, 7);
        CommandLine cl = {};
        cl.input_filespec = "-";
        cl.colors_given = c.colors > 0;
        cl.colors = c.colors;
        cl.nodither = c.nodither;
        cl.mono = c.mono;
        cl.map_filespec = c.map ? swatch.c_str() : nullptr;
        cl.background = {255, 255, 255};
        std::vector<uint8_t> one;
        struct Road {
            int workers;
            bool sse41;
        };
        for (const Road road : {Road{1, true}, Road{2, true}, Road{3, true}, Road{2, false}}) {
            img_set_worker_count(road.workers);
            img_set_sse41(road.sse41);
            // The conversion leaves indices where the pixels were: a fresh
            // copy each time.
            TestImage img = picture;
            std::vector<uint8_t> have = capture_stdout(
                [&] { convert_image(&cl, img.rows_view(), c.cols, c.rows, 255, nullptr); });
            if (road.workers == 1) {
                one = have;
                DecodedPcx d = decode_pcx(have);
                ASSERT_TRUE(d.error.empty()) << c.what << ": " << d.error;
                ASSERT_EQ(d.cols, c.cols) << c.what;
            } else {
                EXPECT_TRUE(have == one) << c.what << ": " << road.workers << " threads"
                                         << (road.sse41 ? "" : " without SSE4.1") << ", "
                                         << have.size() << " bytes, one thread " << one.size();
            }
        }
        img_release_all();
    }
    img_set_sse41(true);
    img_set_worker_count(0);
    img_set_quiet(false);
}

// The whole program on one CPU and on two: the same bytes.
TEST(ThreadedLines, ProgramOnOneCpuAndTwoWritesTheSameBytes) {
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one CPU only";
    int first = -1, second = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; cpu++)
        if (CPU_ISSET(cpu, &cpus)) (first < 0 ? first : second) = cpu;
    // 1600 x 900 pixels take 17 MB in memory: enough for the reader to
    // commit pages ahead on the second CPU.
    std::string ppm = to_ppm_raw(make_image(1600, 900, 9000, true, 255, 5));
    std::string path = write_temp_file("threads.ppm", ppm);
    const std::string sets[] = {std::to_string(first),
                                std::to_string(first) + "," + std::to_string(second)};
    // The 24-bit road, and the reduction with and without dithering, on a
    // smaller picture of its own.
    std::string reduce_path = write_temp_file(
        "threads_reduce.ppm", to_ppm_raw(reduction_picture(Kind::smooth, 800, 700, 3)));
    const std::vector<std::vector<std::string>> runs = {
        {path}, {"-colors", "256", reduce_path}, {"-colors", "256", "-nodither", reduce_path}};
    for (const std::vector<std::string>& args : runs) {
        std::string out[2];
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> argv = {"taskset", "-c", sets[i], PCXENC_BINARY, "-quiet"};
            argv.insert(argv.end(), args.begin(), args.end());
            RunResult r = run_program(argv);
            ASSERT_EQ(r.status, 0) << "taskset -c " << sets[i] << ": " << r.err;
            out[i] = r.out;
        }
        EXPECT_GT(out[0].size(), 128u);
        EXPECT_TRUE(out[0] == out[1])
            << args[0] << ": one CPU " << out[0].size() << " bytes, two " << out[1].size();
    }
}

// std::thread reports a refused thread by throwing; the program must then
// do the work on one thread, not abort. As user 65534 with a limit of one
// process (prlimit), every thread the program asks for is refused.
// The helper threads are kept between jobs; a forked child has none, and
// must not wait for them: neither for a new job's nor for one started
// before the fork (the prefault of a large picture being read).
TEST(ThreadedSteps, ForkedChildRunsItsTasks) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a threaded fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a threaded fork";
#endif
#endif
    const auto count = [](void* context, int, int) {
        static_cast<std::atomic<int>*>(context)->fetch_add(1);
    };
    std::atomic<int> done{0};
    img_run_tasks(8, 2, count, &done); // the helper is started here
    ASSERT_EQ(done.load(), 8);
    // A job that runs until told to stop, as the prefault does.
    const auto until_stopped = [](void* context, int) {
        while (!static_cast<std::atomic<bool>*>(context)->load()) std::this_thread::yield();
    };
    std::atomic<bool> stop{false};
    ImgHelpers running;
    ASSERT_EQ(img_start_helpers(&running, 1, until_stopped, &stop), 1);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        img_wait_helpers(&running); // nothing runs it here
        std::atomic<int> again{0};
        img_run_tasks(8, 2, count, &again);
        _exit(again.load() == 8 && img_busy_helpers() == 0 ? 0 : 1);
    }
    stop.store(true);
    img_wait_helpers(&running);
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 1000 && !ended; wait++) { // 10 s at most
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child hung in img_run_tasks";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadedLines, RefusedThreadsLeaveTheWorkToOneThread) {
#ifdef PCXENC_SANITIZED
    GTEST_SKIP() << "LeakSanitizer needs a thread of its own at exit";
#endif
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    cpu_set_t cpus;
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one CPU only: no thread is asked for";
    // 17 MB in memory: both the reader and the encoder ask for a thread.
    std::string ppm = to_ppm_raw(make_image(1600, 900, 9000, true, 255, 6));
    RunOptions as_nobody;
    as_nobody.unprivileged = true;
    RunResult refused =
        run_program({"prlimit", "--nproc=1", PCXENC_BINARY, "-quiet"}, ppm, as_nobody);
    RunResult normal = run_pcxenc({"-quiet"}, ppm);
    ASSERT_EQ(normal.status, 0) << normal.err;
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_TRUE(refused.out == normal.out)
        << refused.out.size() << " bytes without threads, " << normal.out.size() << " with";
}

// A stream that fails every write.
FILE* refusing_stream() {
    cookie_io_functions_t io = {};
    io.write = [](void*, const char*, size_t) -> ssize_t { return 0; };
    FILE* f = fopencookie(nullptr, "w", io);
    setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// A line encoder that takes its time, so that both threads take chunks
// while the writer waits, and writes line y as (y % 7) + 1 bytes of y.
int64_t slow_lines(const void*, int first, int end, unsigned char* out, unsigned char*) {
    volatile unsigned spin = 0;
    for (int i = 0; i < 300000; i++) spin = spin + 1;
    int64_t fill = 0;
    for (int y = first; y < end; y++)
        for (int k = 0; k <= y % 7; k++) out[fill++] = static_cast<unsigned char>(y);
    return fill;
}

TEST(ThreadedLines, ChunksAreWrittenInOrder) {
    // Chunks of 64 KiB at the longest: 8 lines each here, 80 chunks.
    const int rows = 640;
    std::vector<uint8_t> want;
    for (int y = 0; y < rows; y++) want.insert(want.end(), y % 7 + 1, static_cast<uint8_t>(y));
    for (int workers : {1, 2, 3}) {
        img_set_worker_count(workers);
        std::vector<uint8_t> have = capture_stdout(
            [&] { write_pcx_lines(stdout, rows, 8 * 1024, 0, slow_lines, nullptr); });
        EXPECT_TRUE(have == want) << workers << " threads";
    }
    img_set_worker_count(0);
}

// ThreadSanitizer starts no thread in a child of a threaded fork, and the
// helper threads are kept: under it the death tests' forked children are
// not run (the jumping fatal hook below checks the same paths in-process).
#if defined(__SANITIZE_THREAD__)
constexpr bool FORKED_CHILDREN_RUN = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool FORKED_CHILDREN_RUN = false;
#else
constexpr bool FORKED_CHILDREN_RUN = true;
#endif
#else
constexpr bool FORKED_CHILDREN_RUN = true;
#endif

jmp_buf fatal_return;
int helpers_at_error; // img_busy_helpers() when img_error ran

TEST(ThreadedLinesDeathTest, WriteFailureEndsWithTheErrorOnceTheHelperStopped) {
    img_set_worker_count(2);
    // One line of 128 KiB, a chunk of its own: the first write fails
    // while the helper encodes the second chunk. The process must end with the error and
    // status 1, not abort on a thread left running.
    if (FORKED_CHILDREN_RUN) {
        EXPECT_EXIT(write_pcx_lines(refusing_stream(), 8, 128 * 1024, 0, slow_lines, nullptr),
                    testing::ExitedWithCode(1), "pcxenc: Error writing byte to output file\\.");
    }
    // And by the time img_error runs the helper has stopped: a fatal hook
    // that jumps back (as the fuzzers' does) leaves nothing running on the
    // frames it unwinds.
    img_set_fatal_hook([] {
        helpers_at_error = img_busy_helpers();
        longjmp(fatal_return, 1);
    });
    helpers_at_error = -1;
    testing::internal::CaptureStderr();
    if (setjmp(fatal_return) == 0) {
        write_pcx_lines(refusing_stream(), 8, 128 * 1024, 0, slow_lines, nullptr);
        ADD_FAILURE() << "the write failure was not fatal";
    }
    std::string err = testing::internal::GetCapturedStderr();
    img_set_fatal_hook(nullptr);
    img_set_worker_count(0);
    EXPECT_EQ(helpers_at_error, 0);
    EXPECT_EQ(err, "pcxenc: Error writing byte to output file.\n");
}

// A picture whose raster ends early, read while pages are committed ahead
// on the other thread: the one error, status 1, and no thread left when
// img_error runs.
// A fork while a large picture is read, its block being prefaulted: the
// child has no prefault thread, and stopping it there must not join one
// (the child joined whatever thread had taken over the parent's record).
TEST(ThreadedSteps, ForkedChildStopsNoPrefaultThreadOfItsParent) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a threaded fork";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    GTEST_SKIP() << "ThreadSanitizer starts no thread in a child of a threaded fork";
#endif
#endif
    img_set_worker_count(2);
    const size_t bytes = size_t{64} << 20; // above the prefault's least block
    char* block = static_cast<char*>(lib_reserve(bytes));
    ASSERT_NE(block, nullptr);
    lib_prefault_start(block, bytes);
    // Fork only once the prefault thread is under way, its first page
    // filled. A thread still starting may hold the allocator's lock of a
    // sanitizer runtime that takes no lock around fork (GCC 12's
    // AddressSanitizer): the child's own thread then waits on it forever,
    // whatever pcxenc does. Without the fill (an older kernel) the thread
    // ends at once; 2 s bound the wait either way.
    for (int wait = 0; wait < 2000; wait++) {
        unsigned char resident = 0;
        if (mincore(block, 1, &resident) == 0 && (resident & 1)) break;
        usleep(1000);
    }
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A thread of the child's own, which the system may give the
        // parent's thread's record: stopping must not join it.
        std::atomic<bool> release{false};
        std::thread own([&] {
            while (!release.load()) usleep(1000);
        });
        block[bytes - 1] = 1; // the child fills alone
        lib_prefault_stop();
        release.store(true);
        own.join();
        _exit(0);
    }
    lib_prefault_stop();
    img_set_worker_count(0);
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 1000 && !ended; wait++) { // 10 s at most
        ended = waitpid(child, &status, WNOHANG) == child;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the child hung stopping its parent's prefault thread";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ThreadedLinesDeathTest, TruncatedLargePictureEndsWithTheErrorOnceThePrefaultStopped) {
    img_set_worker_count(2);
    // 2000 x 2000 pixels, 48 MB in memory, of which the file holds a quarter.
    std::string ppm = ppm_header(PPM_RAW, 2000, 2000, 255) + std::string(3000000, '\x40');
    auto read = [&] {
        int cols, rows;
        uint32_t maxval;
        FILE* f = fmemopen(const_cast<char*>(ppm.data()), ppm.size(), "rb");
        img_read_pixmap(f, &cols, &rows, &maxval);
    };
    if (FORKED_CHILDREN_RUN) {
        EXPECT_EXIT(read(), testing::ExitedWithCode(1), "pcxenc: .*");
    }
    img_set_fatal_hook([] {
        helpers_at_error = img_busy_helpers();
        longjmp(fatal_return, 1);
    });
    img_track_allocations(); // the reader's record, left by the jump
    testing::internal::CaptureStderr();
    helpers_at_error = -1;
    if (setjmp(fatal_return) == 0) {
        read();
        ADD_FAILURE() << "the truncated picture was read";
    }
    testing::internal::GetCapturedStderr();
    img_set_fatal_hook(nullptr);
    img_set_worker_count(0);
    img_release_all();
    EXPECT_EQ(helpers_at_error, 0);
}

} // namespace
