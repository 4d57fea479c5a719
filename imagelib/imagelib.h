// The image library layer: PPM input, color histograms and indexes, option
// parsing, notices, fatal errors, row allocation and 16-bit output.
//
// Every failure in here is fatal: the function that detects it calls
// img_error, which prints one line on standard error and ends the process
// with status 1. No function returns an error code.
#ifndef PCXENC_IMAGELIB_H
#define PCXENC_IMAGELIB_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// One pixel: red, green and blue samples, each from 0 to the image's maxval.
struct Pixel {
    uint32_t r;
    uint32_t g;
    uint32_t b;
};

// Whether two pixels have the same samples.
inline bool img_same_color(const Pixel* a, const Pixel* b) {
    return ((a->r ^ b->r) | (a->g ^ b->g) | (a->b ^ b->b)) == 0;
}

// The whole image: `rows` pointers, each to a row of `cols` pixels, top row
// first. The rows of one image lie back to back in a single block.
typedef Pixel** PixelRows;

// The largest maxval a PPM file can carry (two bytes per sample).
constexpr uint32_t IMG_MAXVAL_MAX = 65535;

// The most colors a palette holds: the 256 entries that 8-bit indices
// address. Histograms for a palette are computed with this limit.
constexpr int PALETTE_SIZE = 256;

// One color of a histogram and the number of pixels that have it. The count
// is 64-bit because a 65535 x 65535 image has more pixels than an int holds.
struct HistogramEntry {
    Pixel color;
    int64_t value;
};

// An array with room for as many entries as the limit it was computed with.
// A color's position in it is its palette index.
typedef HistogramEntry* ColorHistogram;

// Opaque lookup from color to histogram position.
struct ColorIndex;

// Option kinds of an OptionDescriptor table.
enum : int {
    OPT_END = 0,    // ends the table
    OPT_FLAG = 1,   // no value; records whether it was given
    OPT_STRING = 2, // a text value, such as a file name
    OPT_INT = 3,    // a signed 32-bit value
};

// One row of an option table. Only `kind` of the end marker is read.
struct OptionDescriptor {
    char short_name;            // 0: no single-letter form
    const char* long_name;      // given with one or two leading hyphens
    int kind;                   // OPT_END, OPT_FLAG, OPT_STRING or OPT_INT
    int32_t* value_target;      // OPT_INT: receives the value, only when given
    unsigned* specified_target; // OPT_FLAG (any kind, when set): nonzero when given, 0 when not
    unsigned flags;             // no special handling is defined; always 0
    const char** text_target;   // OPT_STRING: receives the value, only when given
};

// How img_parse_options treats the command line.
struct OptionSettings {
    int short_allowed;          // nonzero: single-letter options (unsupported, must be 0)
    int allow_negative_numbers; // nonzero: "-5" is a plain argument (unsupported, must be 0)
    const OptionDescriptor* options;
};

// Starts the library; call it before anything else. It takes nothing out of
// argv: the library's own options are parsed with the program's, by
// img_parse_options, so that an option's value is never taken for one.
void img_init(int* argc, char** argv);

// What the command line asks of the program.
enum ImgRequest {
    IMG_REQUEST_CONVERT, // do the program's work
    IMG_REQUEST_HELP,    // -help or -h: print the usage and exit with status 0
    IMG_REQUEST_VERSION, // -version: print the version and exit with status 0
};

// Parses the options of `settings->options`, and the library's own (-quiet,
// -version, -help, -h: spelled out in full, never abbreviated), out of argv.
// Accepts one or two leading hyphens, unique prefixes, "-name value" and
// "-name=value"; a value is whatever follows, so an integer may be negative.
// "--" ends the options. Afterwards argv[1] onward holds the remaining
// arguments in their order and *argc counts them plus the program name.
// Returns at the first -help or -version, without parsing further.
// Unknown or ambiguous options, a missing or malformed value and a value
// outside the 32-bit range are fatal. `flags` must be 0.
ImgRequest img_parse_options(int* argc, char** argv, const OptionSettings* settings,
                             unsigned flags);

// Opens `name` for binary reading; "-" is standard input. Failure (missing
// file, directory, no permission) is fatal and names the path and reason.
FILE* img_open_input(const char* name);

// Reads the first image of a PPM (P3, P6), PGM (P2, P5) or PBM (P1, P4)
// stream. Grey v becomes (v, v, v); a PBM has maxval 1 and its black (bit 1)
// becomes (0, 0, 0). Sets *cols, *rows (both at least 1) and *maxval
// (1 to 65535). The returned rows live until the process ends; every sample
// is at most *maxval. A malformed or truncated image is fatal. Kept as a
// seam for tests and tools: the program reads in two steps (below); the
// pixmap and thread tests, bench/micro and bench/reduce_tool read through
// this one.
PixelRows img_read_pixmap(FILE* stream, int* cols, int* rows, uint32_t* maxval);

// img_read_pixmap in two steps, for a caller that checks the size before
// the raster is read. The header read sets the size and maxval, as above,
// and returns a reader record holding what the rows read needs (the
// header's fields and the bytes already buffered from `stream`). The rows
// read takes that record, reads the raster from the same stream and
// releases the record. Nothing else may read the stream in between.
struct PixmapReader;
PixmapReader* img_read_pixmap_header(FILE* stream, int* cols, int* rows, uint32_t* maxval);
PixelRows img_read_pixmap_rows(PixmapReader* reader);

// img_read_pixmap_header for a stream whose first `prefix_len` bytes (at
// most 64 KiB) were already read, into `prefix`, to tell what kind of file
// it is: the header is read from those bytes and then from the stream.
PixmapReader* img_read_pixmap_header_after(FILE* stream, const unsigned char* prefix,
                                           size_t prefix_len, int* cols, int* rows,
                                           uint32_t* maxval);

// Releases a reader whose rows are not read; nullptr is ignored.
void img_free_pixmap_reader(PixmapReader* reader);

// Whether img_read_pixmap_samples reads this image: a raw PPM (P6) of
// maxval 255, whose raster is the samples themselves. The others need
// their samples scaled, widened or unpacked: img_read_pixmap_rows.
bool img_pixmap_streams(const PixmapReader* reader);

// Reads the raster of such an image row by row and hands each row, 3 x
// cols bytes (red, green, blue), to `sink` with its number, in order, on
// the calling thread; the row is valid during the call only. A truncated
// raster is fatal, with img_read_pixmap_rows's message, after the rows
// before it were handed on. Releases the reader.
void img_read_pixmap_samples(PixmapReader* reader,
                             void (*sink)(void* context, const unsigned char* row, int y),
                             void* context);

// Closes a stream from img_open_input (standard input is left open).
void img_close(FILE* stream);

// Reads up to `want` bytes from `stream` into `out`, fewer only at the end
// of the stream. A read error is fatal: "error reading WHAT: REASON", with
// `what` naming the stream to the user ("input", or "it" after an error
// context that names the file).
size_t img_read_bytes(FILE* stream, void* out, size_t want, const char* what);

// img_read_bytes for a caller that must not fail (a helper thread): a read
// error sets *error to its errno and ends the bytes read.
size_t img_try_read_bytes(FILE* stream, void* out, size_t want, int* error);

// Whether the first `n` bytes of a file begin with the `signature_bytes`
// of `signature`: false when the file is shorter.
inline bool img_starts_with(const unsigned char* bytes, size_t n, const void* signature,
                            size_t signature_bytes) {
    return n >= signature_bytes && memcmp(bytes, signature, signature_bytes) == 0;
}

// The distinct colors of the image with their pixel counts, in order of
// first appearance. Returns a histogram with room for `limit` entries and
// sets *count, or returns nullptr as soon as more than `limit` colors are
// seen. The caller owns the result (img_free_histogram).
ColorHistogram img_list_colors(PixelRows pixels, int cols, int rows, int limit, int* count);

// A histogram with room for `limit` entries (at least 1), for a caller
// that lists the colors itself as img_list_colors lists them. The caller
// owns it (img_free_histogram).
ColorHistogram img_alloc_histogram(int limit);

// Reorders the `count` colors of a histogram in order of first appearance
// as img_compute_histogram orders them: black first when it is among them.
void img_black_first(ColorHistogram histogram, int count);

// Counts the distinct colors of the image: black first when the image has
// it, the others in order of first appearance.
// Returns a histogram with room for `limit` entries and sets *count, or
// returns nullptr, with *count undefined, as soon as more than `limit`
// colors are seen. The caller owns the result (img_free_histogram).
ColorHistogram img_compute_histogram(PixelRows pixels, int cols, int rows, int limit, int* count);

// Inserts `color` with pixel count `value` at `position`, moving the later
// entries up, when the color is absent and *count < limit; raises *count.
// A color already present stays where it is and is not added again.
void img_histogram_insert(ColorHistogram histogram, int* count, int limit, const Pixel* color,
                          int64_t value, int position);

// Builds a lookup from each of the first `count` colors to its position.
// The index does not refer to the histogram afterwards. It lives until the
// process ends.
ColorIndex* img_histogram_to_index(ColorHistogram histogram, int count);

// The color-mapped layouts' rule for black: it joins the palette, as entry
// 0, when the image lacks it and has fewer than PALETTE_SIZE colors, so
// that decoders which ignore a 1-bit file's palette show it right. Returns
// the number of colors the palette then holds: `count`, or `count` + 1.
int img_colors_with_black(const HistogramEntry* histogram, int count);

// Applies that rule to the histogram: inserts black at position 0 when it
// joins (the histogram must then have room for *count + 1 entries) and
// raises *count.
void img_add_black(ColorHistogram histogram, int* count);

// Releases a histogram from img_compute_histogram, img_list_colors or
// img_alloc_histogram.
void img_free_histogram(ColorHistogram histogram);

// The position of `pixel`'s color in the histogram the index was built
// from, or -1 when the color is not in it. Kept as a seam for tests: the
// writers look up whole rows (img_lookup_row); imagelib_test checks the
// index through this one color at a time.
int img_lookup_index(ColorIndex* index, const Pixel* pixel);

// The positions of the n pixels of `row`, low 8 bits each, into out[0..n-1].
// Every color must be in the index. The writers' per-row lookup: the probe
// loop inlines here, and a run of one color costs one probe.
void img_lookup_row(ColorIndex* index, const Pixel* row, int n, unsigned char* out);

// count x size bytes of uninitialised memory. Never returns nullptr: an
// overflowing size or a failed allocation is fatal. Release with
// img_free_row.
void* img_alloc_row(int count, size_t size);

// Releases a block from img_alloc_row; nullptr is ignored.
void img_free_row(void* row);

// The block a decoder writes a picture into: `rows` pointers, each to a row
// of `cols` pixels (img_alloc_pixel_rows) or of `cols` bytes
// (img_alloc_byte_rows), top row first, back to back in one block. The
// block is reserved address space, committed as rows are first written, so
// that a header claiming a huge picture costs nothing until its pixels
// arrive. Both live until the process ends. A block above the memory
// budget (img_memory_budget, below) is refused before anything is
// reserved: "the image needs N MiB for its pixels, more than this
// machine's M MiB of memory"; one it cannot address: "the image is too
// large for this machine's memory (N rows)".
PixelRows img_alloc_pixel_rows(int cols, int rows);
unsigned char** img_alloc_byte_rows(int cols, int rows);

// The memory one picture may take: its pixels and the decoders' own large
// blocks (libjpeg's coefficients) together. It is the machine's memory,
// RAM and swap: a decoder makes pixels out of little data (a GIF's LZW, a
// run of zlib or JPEG data), so the file's length does not bound them, and
// a block the machine cannot hold is refused at once rather than after
// minutes of paging. Every reader checks against it before it allocates.
size_t img_memory_budget(void);

// Refuses `bytes` above the budget: "the image needs N MiB for <what>,
// more than this machine's M MiB of memory". Returns when they fit.
void img_check_budget(size_t bytes, const char* what);

// The block of img_alloc_pixel_rows, for a reader that lays out its own
// rows: rows x cols elements of `size` bytes, reserved as above after the
// budget check; sets *row_bytes to a row's length. Lives until the process
// ends.
void* img_reserve_pixels(int cols, int rows, size_t size, size_t* row_bytes);

// Commits the memory of `bytes` bytes from `start`, inside a block from
// img_alloc_pixel_rows or img_alloc_byte_rows, as a first write would but
// without writing: another thread may be storing into the same pages. A
// decoder's idle thread calls it on the rows about to be filled, so that
// the filling thread does not stop for the kernel to clear each page.
// Advice only: where the system cannot, nothing happens. Never fails.
void img_commit_rows(void* start, size_t bytes);

// Keeps a block until the process ends: a row from img_alloc_row, or a block
// from the C heap (malloc, calloc). The library holds it, so that leak
// checkers see it as reachable; the caller must not release it.
void img_keep_row(void* row);
void img_keep_heap(void* block);

// Prints "pcxenc: " and the printf-style message on standard error, unless
// -quiet was given.
void img_message(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Prints "pcxenc: " and the printf-style message on standard error and ends
// the process with status 1. Never returns.
[[noreturn]] void img_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Registers `hook` to run in img_error after the message is printed and
// before the process ends (nullptr: none): the program's way to remove
// what a failed run must not leave behind, such as a half-written output
// file. The library never calls up into the program otherwise. The hook
// must not call img_error.
void img_set_cleanup_hook(void (*hook)(void));

// Until called again, img_error's messages say what they are about:
// "pcxenc: <context>: <message>". nullptr: the input, no context.
void img_set_error_context(const char* context);

// How many threads the parallel steps of one conversion use: the CPUs
// this process may run on (its affinity, as `taskset` sets it), at most 2,
// at least 1; or the count img_set_worker_count forced. Every step that
// uses it must give the same result for any count: the count changes only
// the speed. Never fails: when the affinity cannot be read, 1.
int img_worker_count(void);

// Whether the processor runs SSE4.1 instructions, for the steps built a
// second time for them; false on other processors and architectures, or
// after img_set_sse41(false). Either answer gives the same result: it
// changes only the speed.
bool img_has_sse41(void);

// The most helpers one img_start_helpers call takes.
constexpr int IMG_HELPERS_MAX = 3;

// A job running on the library's helper threads beside the calling thread.
struct ImgHelpers {
    int count;                  // helpers running the job
    int taken[IMG_HELPERS_MAX]; // which of the kept ones
    void* pool;                 // whose (a fork starts a new one)
};

// The one way the library runs work on other cores. Starts run(context,
// worker) on up to `count` (at most IMG_HELPERS_MAX) helper threads, as
// workers 1, 2, ..., beside the calling thread (worker 0, which goes on
// at once), and returns how many started: fewer, down to 0, when the kept
// helpers are taken or the system refuses a thread. The caller then does
// their share itself: its result must not depend on the number. `run`
// must not fail (no img_error on a helper): it records a failure for the
// caller to report, and it must return once the caller asks it to (a
// flag it watches), so that img_wait_helpers returns. The helpers are
// kept from one job to the next, so a job costs no thread start; every
// job started must be waited for with img_wait_helpers before `context`
// goes, and before img_error (a fatal hook may jump away from the
// frames). A job started before fork() runs on in the parent only.
int img_start_helpers(ImgHelpers* helpers, int count, void (*run)(void* context, int worker),
                      void* context);

// Waits until every helper of `helpers` has returned from its job, and
// gives them back for the next. In a child of fork(), a job started
// before the fork is not waited for: no thread of the child runs it.
void img_wait_helpers(ImgHelpers* helpers);

// Runs run(context, task, worker) once for every task 0..tasks-1, on at most
// `workers` threads: this one, as worker 0, and helpers numbered from 1
// (img_start_helpers). Tasks are claimed in order by whichever worker is
// free, so the caller gives each worker its own state (indexed by
// `worker`, below `workers`) and must make each task's result independent
// of which worker ran it. Returns once every task is done and every helper
// has finished its share. A helper not to be had leaves its share to the
// others. `run` must not fail (no img_error on a helper): it records a
// failure for the caller to report afterwards. `workers` below 1 counts as
// 1.
void img_run_tasks(int tasks, int workers, void (*run)(void* context, int task, int worker),
                   void* context);

// Writes `value` as two bytes, low byte first. Returns 0 on success,
// nonzero when the stream reports a write failure.
int img_write_le16(FILE* stream, int16_t value);

#endif
