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
#include "input_internal.h"

#include <climits>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

// Bytes read from the stream at a time.
static const size_t JPEG_BUFFER_SIZE = 1 << 16;

// A progressive file of more scans than this is refused: each scan passes
// over the whole picture, and a hostile file can hold thousands of empty
// ones. Real encoders write about ten.
static const int JPEG_SCANS_MAX = 500;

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
    char message[JMSG_LENGTH_MAX];
    JOCTET* buffer;
    unsigned char* row;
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
    size_t n = source_read(r->source, r->buffer, JPEG_BUFFER_SIZE);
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

static void release(JpegReader* r) {
    // Safe at any point after the reader was zeroed, a failure inside
    // jpeg_create_decompress included: the library frees what its memory
    // manager holds, if anything.
    jpeg_destroy_decompress(&r->cinfo);
    img_free_row(r->buffer);
    img_free_row(r->row);
    img_free_row(r);
}

[[noreturn]] static void fail(JpegReader* r) {
    char message[JMSG_LENGTH_MAX];
    snprintf(message, sizeof message, "%s", r->message);
    // Data that ended early and left decoding short of bits is a file cut
    // short, whatever the library's warning says.
    bool truncated = r->truncated || r->data_ended;
    release(r);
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

PixelRows read_jpeg_pixels(JpegReader* r) {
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
    PixelRows pixels = img_alloc_pixel_rows(cols, rows);
    if (setjmp(r->jump)) fail(r);
    r->reading_raster = true;
    jpeg_start_decompress(&r->cinfo);
    bool grey = r->cinfo.output_components == 1;
    r->row = static_cast<unsigned char*>(img_alloc_row(cols, grey ? 1 : 3));
    for (int y = 0; y < rows; y++) {
        JSAMPROW row = r->row;
        jpeg_read_scanlines(&r->cinfo, &row, 1);
        Pixel* out = pixels[y];
        const unsigned char* s = r->row;
        if (grey) {
            for (int x = 0; x < cols; x++) out[x] = {s[x], s[x], s[x]};
        } else {
            for (int x = 0; x < cols; x++) out[x] = {s[3 * x], s[3 * x + 1], s[3 * x + 2]};
        }
    }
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
    return pixels;
}

void close_jpeg_reader(JpegReader* reader) { release(reader); }
