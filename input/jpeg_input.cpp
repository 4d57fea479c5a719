// JPEG input through libjpeg-turbo: baseline and progressive, greyscale and
// color, row by row into the picture's block.
//
// The library's warnings are fatal here: each one reports corrupt data (a
// bad Huffman code, bytes out of place) or, the one that matters most, a
// file that ends early, which the library would otherwise complete in
// grey. Its trace messages are dropped. Nothing it says is printed.
//
// A file whose data ends after the last row's, with no end-of-image marker
// (a damaged tail), is read with a notice: the end of the data stands for
// the marker, and the picture is kept only when no decoding step needed a
// bit past it and every coefficient had arrived.
//
// The library decodes on the calling thread into a ring of rows; what is
// done with each row (made into pixels, or encoded by the caller) runs on
// a helper thread at the same time, when there are two workers. The rows
// are the library's default decoding (its accurate integer DCT, smooth
// upsampling): only how they are handed on differs.
#include "input_internal.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include <jpeglib.h>

// Bytes read from the stream at a time.
static const size_t JPEG_BUFFER_SIZE = 1 << 16;

// A progressive file of more scans than this is refused: each scan passes
// over the whole picture, and a hostile file can hold thousands of empty
// ones. Real encoders write about ten.
static const int JPEG_SCANS_MAX = 500;

// The ring of decoded rows between the library and the row sink, and the
// most rows asked of the library at a time: the sink, faster than the
// decoding, keeps the ring nearly empty on a photograph, so a few rows more
// than a batch are enough; each costs its bytes of peak memory when the
// picture is kept whole.
static const size_t JPEG_RING_BYTES = 128 * 1024;
static const int JPEG_BATCH_MAX = 16;

// Polls of the other side before sleeping: a batch of rows is tens of
// microseconds of work for either side.
static const int JPEG_IDLE_POLLS = 8;
static const std::chrono::microseconds JPEG_IDLE_SLEEP(50);

// What the two sides of the ring share.
struct JpegRing {
    InputRowSink sink;
    void* context;
    int rows, slots;
    size_t row_bytes;
    unsigned char* rows_buffer;       // slots x row_bytes
    std::atomic<int> produced{0};     // rows decoded into the ring
    std::atomic<int> consumed{0};     // rows the sink has taken
    std::atomic<bool> stop{false};    // the decoding failed: take no more rows
    std::atomic<bool> sinking{false}; // a thread has the sink
};

struct JpegReader {
    jpeg_decompress_struct cinfo; // first: the library's callbacks get its address
    jpeg_error_mgr error;
    jpeg_source_mgr source_mgr;
    jpeg_progress_mgr progress;
    jmp_buf jump;
    InputSource* source;
    bool truncated;
    bool reading_raster; // past the header: the end of the data may stand for the end marker
    bool data_ended;     // it did: the end marker is the one put in its place
    int read_error;      // errno of a failed read, or 0
    char message[JMSG_LENGTH_MAX];
    JOCTET* buffer;
    JpegRing* ring;
    ImgHelpers helpers; // the sink's thread, while the raster is decoded
};

static JpegReader* reader_of(j_common_ptr cinfo) { return reinterpret_cast<JpegReader*>(cinfo); }

static void on_jpeg_error(j_common_ptr cinfo) {
    JpegReader* r = reader_of(cinfo);
    cinfo->err->format_message(cinfo, r->message);
    longjmp(r->jump, 1);
}

// Level -1 is a warning: fatal. Other levels are trace messages.
static void on_jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) on_jpeg_error(cinfo);
}

static void on_jpeg_progress(j_common_ptr cinfo) {
    JpegReader* r = reader_of(cinfo);
    if (r->cinfo.input_scan_number > JPEG_SCANS_MAX) {
        snprintf(r->message, sizeof r->message, "more than %d scans", JPEG_SCANS_MAX);
        longjmp(r->jump, 1);
    }
}

static void on_init_source(j_decompress_ptr) {}
static void on_term_source(j_decompress_ptr) {}

// The end-of-image marker put where the data ends.
static const JOCTET END_OF_IMAGE[2] = {0xFF, 0xD9};

static boolean on_fill_input_buffer(j_decompress_ptr cinfo) {
    JpegReader* r = reader_of(reinterpret_cast<j_common_ptr>(cinfo));
    // A read error is reported once the sink's thread has stopped.
    size_t n = source_try_read(r->source, r->buffer, JPEG_BUFFER_SIZE, &r->read_error);
    if (r->read_error) longjmp(r->jump, 1);
    if (n == 0 && r->reading_raster && !r->data_ended) {
        // The marker, where the data ends: a decoding step that needs a
        // bit past it warns, which is fatal (see on_jpeg_message), and the
        // coefficients are checked once the picture is read.
        r->data_ended = true;
        cinfo->src->next_input_byte = END_OF_IMAGE;
        cinfo->src->bytes_in_buffer = sizeof END_OF_IMAGE;
        return TRUE;
    }
    if (n == 0) {
        r->truncated = true;
        longjmp(r->jump, 1);
    }
    cinfo->src->next_input_byte = r->buffer;
    cinfo->src->bytes_in_buffer = n;
    return TRUE;
}

static void on_skip_input_data(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    size_t skip = static_cast<size_t>(count);
    while (skip > src->bytes_in_buffer) {
        skip -= src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        on_fill_input_buffer(cinfo);
    }
    src->next_input_byte += skip;
    src->bytes_in_buffer -= skip;
}

// Stops the sink's thread, if it runs, after the row it is on: no call of
// the sink follows.
static void stop_sink(JpegReader* r) {
    if (!r->ring) return;
    r->ring->stop.store(true, std::memory_order_release);
    img_wait_helpers(&r->helpers);
}

static void release(JpegReader* r) {
    // Safe at any point after the reader was zeroed, a failure inside
    // jpeg_create_decompress included: the library frees what its memory
    // manager holds, if anything.
    stop_sink(r);
    jpeg_destroy_decompress(&r->cinfo);
    img_free_row(r->buffer);
    if (r->ring) {
        img_free_row(r->ring->rows_buffer);
        r->ring->~JpegRing();
        img_free_row(r->ring);
    }
    img_free_row(r);
}

[[noreturn]] static void fail(JpegReader* r) {
    char message[JMSG_LENGTH_MAX];
    snprintf(message, sizeof message, "%s", r->message);
    // Data that ended early and left decoding short of bits is a file cut
    // short, whatever the library's warning says.
    bool truncated = r->truncated || r->data_ended;
    int read_error = r->read_error;
    release(r);
    if (read_error) img_error("error reading input: %s", strerror(read_error));
    input_failed("JPEG", truncated, message);
}

JpegReader* read_jpeg_header(InputSource* source, InputInfo* info) {
    JpegReader* r = static_cast<JpegReader*>(img_alloc_row(1, sizeof(JpegReader)));
    memset(r, 0, sizeof *r);
    r->source = source;
    r->buffer = static_cast<JOCTET*>(img_alloc_row(static_cast<int>(JPEG_BUFFER_SIZE), 1));
    r->cinfo.err = jpeg_std_error(&r->error);
    r->error.error_exit = on_jpeg_error;
    r->error.emit_message = on_jpeg_message;
    if (setjmp(r->jump)) fail(r);
    jpeg_create_decompress(&r->cinfo);
    jpeg_source_mgr* src = &r->source_mgr;
    src->init_source = on_init_source;
    src->fill_input_buffer = on_fill_input_buffer;
    src->skip_input_data = on_skip_input_data;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = on_term_source;
    src->bytes_in_buffer = 0;
    src->next_input_byte = nullptr;
    r->cinfo.src = src;
    r->progress.progress_monitor = on_jpeg_progress;
    r->cinfo.progress = &r->progress;

    jpeg_read_header(&r->cinfo, TRUE);
    J_COLOR_SPACE space = r->cinfo.jpeg_color_space;
    if (space == JCS_CMYK || space == JCS_YCCK) {
        release(r);
        img_error("the JPEG file is in CMYK colors, which pcxenc does not read; "
                  "convert it to RGB first");
    }
    r->cinfo.out_color_space = space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    // The header's dimensions are at most 65500 (the library refuses more).
    info->cols = static_cast<int>(r->cinfo.image_width);
    info->rows = static_cast<int>(r->cinfo.image_height);
    info->maxval = 255;
    return r;
}

// The bytes of the library's whole-picture coefficient arrays: a
// progressive or multi-scan file keeps every block of every component
// (64 two-byte coefficients) until its last scan, rounded up to whole
// sampling units as the library allocates them. 0 for a single scan.
static size_t coefficient_bytes(j_decompress_ptr cinfo) {
    if (!jpeg_has_multiple_scans(cinfo)) return 0;
    size_t total = 0;
    for (int c = 0; c < cinfo->num_components; c++) {
        const jpeg_component_info* comp = &cinfo->comp_info[c];
        size_t h = static_cast<size_t>(comp->h_samp_factor),
               v = static_cast<size_t>(comp->v_samp_factor);
        // Blocks per row and column are below 2^14: no overflow.
        size_t across = (static_cast<size_t>(comp->width_in_blocks) + h - 1) / h * h;
        size_t down = (static_cast<size_t>(comp->height_in_blocks) + v - 1) / v * v;
        total += across * down * sizeof(JBLOCK);
    }
    return total;
}

// Whether every coefficient of a progressive file arrived at full
// precision (valid until jpeg_finish_decompress); a sequential file's last
// scan must have held every component. A file that lacks a scan is otherwise indistinguishable from
// a whole one whose end marker was lost.
static bool every_coefficient_read(j_decompress_ptr cinfo) {
    if (!cinfo->progressive_mode) return cinfo->comps_in_scan == cinfo->num_components;
    for (int c = 0; c < cinfo->num_components; c++)
        for (int k = 0; k < DCTSIZE2; k++)
            if (cinfo->coef_bits[c][k] != 0) return false;
    return true;
}

int jpeg_row_channels(const JpegReader* r) {
    return r->cinfo.out_color_space == JCS_GRAYSCALE ? 1 : 3;
}

PixelRows reserve_jpeg_pixels(JpegReader* r) {
    int cols = static_cast<int>(r->cinfo.image_width),
        rows = static_cast<int>(r->cinfo.image_height);
    // One budget for the picture's block and the library's arrays: the
    // first is checked here, with the second, before either is allocated;
    // the library is told what is left for its own.
    size_t pixel_bytes = static_cast<size_t>(cols) * static_cast<size_t>(rows) * sizeof(Pixel);
    size_t coefficients = coefficient_bytes(&r->cinfo);
    if (coefficients)
        img_check_budget(pixel_bytes + coefficients,
                         "its pixels and the JPEG decoder's coefficients");
    // 0 would mean no limit to the library; a picture above the budget is
    // refused by the allocation below in any case.
    size_t budget = img_memory_budget();
    size_t rest = budget > pixel_bytes ? budget - pixel_bytes : 1;
    r->cinfo.mem->max_memory_to_use =
        rest > static_cast<size_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(rest);
    return img_alloc_pixel_rows(cols, rows);
}

// Hands the sink every row the ring holds, unless the other thread has
// the sink (the role is taken by whichever thread is free, so that neither
// waits on one the system has stopped); returns how many.
static int drain_ring(JpegRing* ring) {
    bool expected = false;
    if (!ring->sinking.compare_exchange_strong(expected, true, std::memory_order_acquire)) return 0;
    int have = ring->produced.load(std::memory_order_acquire);
    int y = ring->consumed.load(std::memory_order_relaxed);
    int first = y;
    for (; y < have && !ring->stop.load(std::memory_order_acquire); y++) {
        ring->sink(ring->context,
                   ring->rows_buffer + static_cast<size_t>(y % ring->slots) * ring->row_bytes, y);
        ring->consumed.store(y + 1, std::memory_order_release);
    }
    ring->sinking.store(false, std::memory_order_release);
    return y - first;
}

// Waits a little for the other side: polls first, then sleeps.
static void idle(int* polls) {
    if (++*polls < JPEG_IDLE_POLLS) {
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(JPEG_IDLE_SLEEP);
    }
}

// Drains the ring until the sink has taken every row, or the decoding
// stopped.
static void drain_to_end(JpegRing* ring) {
    int polls = 0;
    while (ring->consumed.load(std::memory_order_acquire) < ring->rows &&
           !ring->stop.load(std::memory_order_acquire)) {
        if (drain_ring(ring) > 0) {
            polls = 0;
        } else {
            idle(&polls);
        }
    }
}

// The helper's job: the sink, as rows come.
static void sink_main(void* context, int) { drain_to_end(static_cast<JpegRing*>(context)); }

// Decodes every row into the ring; the sink takes them on the helper's
// thread, or on this one between batches when there is no helper or the
// ring is full. Returns once the sink has taken the last row. A failure of
// the library jumps to the caller's setjmp, the helper still running:
// release() stops it.
static void decode_into_ring(JpegReader* r) {
    JpegRing* ring = r->ring;
    bool helped =
        img_worker_count() >= 2 && img_start_helpers(&r->helpers, 1, sink_main, ring) == 1;
    JSAMPROW batch[JPEG_BATCH_MAX];
    int polls = 0;
    while (r->cinfo.output_scanline < r->cinfo.output_height) {
        int y = ring->produced.load(std::memory_order_relaxed);
        int room = ring->slots - (y - ring->consumed.load(std::memory_order_acquire));
        if (room == 0) {
            if (drain_ring(ring) == 0) idle(&polls);
            continue;
        }
        polls = 0;
        int want = room < JPEG_BATCH_MAX ? room : JPEG_BATCH_MAX;
        for (int i = 0; i < want; i++)
            batch[i] =
                ring->rows_buffer + static_cast<size_t>((y + i) % ring->slots) * ring->row_bytes;
        JDIMENSION got = jpeg_read_scanlines(&r->cinfo, batch, static_cast<JDIMENSION>(want));
        ring->produced.store(y + static_cast<int>(got), std::memory_order_release);
        if (!helped) drain_ring(ring);
    }
    drain_to_end(ring);
    if (helped) img_wait_helpers(&r->helpers);
}

void stream_jpeg_rows(JpegReader* r, InputRowSink sink, void* context) {
    int cols = static_cast<int>(r->cinfo.image_width),
        rows = static_cast<int>(r->cinfo.image_height);
    if (setjmp(r->jump)) fail(r);
    r->reading_raster = true;
    jpeg_start_decompress(&r->cinfo);
    JpegRing* ring = new (img_alloc_row(1, sizeof(JpegRing))) JpegRing;
    r->ring = ring;
    ring->sink = sink;
    ring->context = context;
    ring->rows = rows;
    ring->row_bytes = static_cast<size_t>(cols) * static_cast<size_t>(jpeg_row_channels(r));
    size_t fit = JPEG_RING_BYTES / ring->row_bytes;
    ring->slots = fit < JPEG_BATCH_MAX ? JPEG_BATCH_MAX : static_cast<int>(fit);
    ring->rows_buffer = static_cast<unsigned char*>(img_alloc_row(ring->slots, ring->row_bytes));
    decode_into_ring(r);
    // Up to the end-of-image marker, or where the data ends. A progressive
    // file's data is all read by now, and its coefficients are checked
    // before the library releases them; a sequential file's last scan after.
    bool whole = !r->data_ended || every_coefficient_read(&r->cinfo);
    jpeg_finish_decompress(&r->cinfo);
    bool ended_early = r->data_ended;
    if (ended_early && !r->cinfo.progressive_mode) whole = every_coefficient_read(&r->cinfo);
    if (!whole) {
        release(r);
        input_failed("JPEG", true, "");
    }
    release(r);
    if (ended_early) img_message("the JPEG file ends early; every row was read");
}

// read_jpeg_pixels's sink: one row of samples into the block.
struct PixelSink {
    PixelRows pixels;
    int cols, channels;
};

static void pixel_row(void* context, const unsigned char* row, int y) {
    const PixelSink* s = static_cast<const PixelSink*>(context);
    input_expand_row(row, s->channels, s->cols, s->pixels[y]);
}

PixelRows read_jpeg_pixels(JpegReader* r) {
    PixelRows pixels = reserve_jpeg_pixels(r);
    PixelSink sink = {pixels, static_cast<int>(r->cinfo.image_width), jpeg_row_channels(r)};
    stream_jpeg_rows(r, pixel_row, &sink);
    return pixels;
}

void close_jpeg_reader(JpegReader* reader) { release(reader); }
