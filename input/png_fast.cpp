// The fast PNG road (see png_fast.h).
//
// Two roles share one ring of filtered rows: the inflater reads the IDAT
// chunks, checks their CRCs and inflates into the ring; the converter
// unfilters each row in place (the row above is still in the ring) and
// hands it to the sink. Each thread takes whichever role is free and has
// work, so that one thread alone does both in turn and two never wait on a
// role that nobody will take.
//
// Where it follows libpng, and where not:
// - The zlib header is checked as libpng and zlib check it, with their
//   messages; the window size it names bounds the distances.
// - Messages for corrupt deflate data are ISA-L's faults in zlib's words;
//   zlib tells more kinds apart, so the text may differ from libpng's road.
// - After the last row, a fault in the deflate data is ignored as libpng
//   ignores it, but a bad Adler-32 at the end of a stream that holds just
//   the image is refused. libpng meets that checksum, or a fault right
//   after the image's last byte, only when zlib reads it in the call that
//   gives the last row, which depends on how its input was cut: then one
//   road may refuse a file the other reads (the same pixels).
// - After the image data, chunks are read to IEND as libpng's
//   png_read_end reads them: each CRC checked, IHDR and a second PLTE
//   refused, the rest skipped (unknown critical ones too).
#include "png_fast.h"
#include "png_unfilter.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

// ISA-L does not refuse a distance that reaches back before the start of
// the stream: it takes bytes from its own buffers instead. zlib, libpng's
// inflater, refuses it, and only the first 32 KiB of output can hold one
// (a distance is at most 32768). So zlib inflates the stream as well up to
// this much of the image, with libpng's settings, and its faults are
// reported in its words.
static const uLong CHECKED_BYTES = 32768;

// Bytes of chunk data read at a time.
static const size_t READ_BUFFER_SIZE = 32 * 1024;

// libpng's limit on the length of a chunk other than IDAT (its
// PNG_USER_CHUNK_MALLOC_MAX, as Debian builds it): longer ones are refused.
static const uint32_t CHUNK_LENGTH_MAX = 8000000;

// The largest chunk length the format allows.
static const uint32_t PNG_UINT31_MAX = 0x7FFFFFFF;

// Polls of the other role before sleeping: a row is 10 to 30 microseconds of
// work, so a waiting thread usually finds one soon.
static const int IDLE_POLLS = 8;
static const std::chrono::microseconds IDLE_SLEEP(50);

static inline uint32_t be32(const unsigned char* s) {
    return uint32_t{s[0]} << 24 | uint32_t{s[1]} << 16 | uint32_t{s[2]} << 8 | uint32_t{s[3]};
}

static inline bool chunk_is(const unsigned char* type, const char* name) {
    return memcmp(type, name, 4) == 0;
}

// The inflater's side: only the thread holding the inflater role touches it.
struct Stream {
    InputSource* source;
    inflate_state z;
    unsigned char type[4];   // the current chunk's type
    uint32_t chunk_left;     // its data bytes not yet read
    uint32_t crc;            // its CRC so far
    int header_have;         // bytes of the zlib header seen, 0 to 2
    unsigned char header[2]; // the zlib header
    bool ended;              // the zlib stream is complete
    bool checking;           // zlib still follows the stream (CHECKED_BYTES)
    uLong check_limit;       // the bytes of output zlib gives
    z_stream check;
    unsigned char check_out[8192];
    unsigned char in[READ_BUFFER_SIZE];
    unsigned char spill[4096]; // output past the image, discarded
};

struct Decode {
    const PngFastImage* image;
    PngRowSink sink;
    PngRowsCommit commit;
    void* context;
    int commit_ahead, commit_step; // rows
    int committed;                 // rows readied (the commit role's)
    size_t row_bytes, stride;      // a row's bytes, and with its filter byte
    int slots;                     // rows in the ring
    uint64_t image_bytes;          // rows x stride
    unsigned char* ring;
    unsigned char* zero_row; // the row above the first
    Stream* stream;

    std::atomic<bool> inflating{false}, converting{false}, committing{false}; // the roles, taken
    std::atomic<uint64_t> produced{0}; // bytes of rows in the ring, from the first
    std::atomic<int> converted{0};     // rows handed to the sink
    std::atomic<bool> inflate_done{false}, convert_done{false};
    std::atomic<bool> stop{false}; // the converter refused a row
    PngFastOutcome inflate_outcome, convert_outcome;
};

// Records a fault for the caller. Messages carry at most one number.
static void fault(PngFastOutcome* o, PngFastStatus status, const char* message) {
    o->status = status;
    snprintf(o->message, sizeof o->message, "%s", message);
}

// "NAME: message", the name as libpng prints it: letters as they are,
// other bytes as [hex].
static void chunk_fault(PngFastOutcome* o, const unsigned char* type, const char* message) {
    char name[4 * 4 + 1];
    size_t k = 0;
    for (int i = 0; i < 4; i++) {
        unsigned c = type[i];
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            name[k++] = static_cast<char>(c);
        } else {
            snprintf(name + k, sizeof name - k, "[%02X]", c);
            k += 4;
        }
    }
    name[k] = '\0';
    o->status = PNG_FAST_BAD;
    snprintf(o->message, sizeof o->message, "%s: %s", name, message);
}

// Reads exactly n bytes; false with the outcome set otherwise.
static bool read_exact(Stream* s, void* out, size_t n, PngFastOutcome* o) {
    int error = 0;
    size_t got = source_try_read(s->source, out, n, &error);
    if (got == n) return true;
    if (error) {
        o->status = PNG_FAST_READ_ERROR;
        o->error = error;
    } else {
        o->status = PNG_FAST_TRUNCATED;
    }
    return false;
}

// Reads the rest of the current chunk's data, if any, and its CRC.
static bool finish_chunk(Stream* s, PngFastOutcome* o) {
    while (s->chunk_left > 0) {
        size_t n = s->chunk_left < sizeof s->in ? s->chunk_left : sizeof s->in;
        if (!read_exact(s, s->in, n, o)) return false;
        s->crc = crc32_gzip_refl(s->crc, s->in, n);
        s->chunk_left -= static_cast<uint32_t>(n);
    }
    unsigned char stored[4];
    if (!read_exact(s, stored, sizeof stored, o)) return false;
    if (be32(stored) != s->crc) {
        chunk_fault(o, s->type, "CRC error");
        return false;
    }
    return true;
}

// Reads the next chunk's length and type, with libpng's checks.
static bool next_chunk(Stream* s, const Decode* d, PngFastOutcome* o) {
    unsigned char head[8];
    if (!read_exact(s, head, sizeof head, o)) return false;
    uint32_t length = be32(head);
    memcpy(s->type, head + 4, 4);
    if (length > PNG_UINT31_MAX) {
        fault(o, PNG_FAST_BAD, "PNG unsigned integer out of range");
        return false;
    }
    for (int i = 0; i < 4; i++) {
        unsigned c = s->type[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
            chunk_fault(o, s->type, "invalid chunk type");
            return false;
        }
    }
    // libpng allows an IDAT as long as the whole image's data could be,
    // deflate's overhead included.
    uint64_t limit = CHUNK_LENGTH_MAX;
    if (chunk_is(s->type, "IDAT")) {
        uint64_t row_factor = d->stride;
        uint64_t idat = static_cast<uint64_t>(d->image->rows) * row_factor;
        if (row_factor > 32566) row_factor = 32566;
        idat += 6 + 5 * (idat / row_factor + 1);
        if (idat > PNG_UINT31_MAX) idat = PNG_UINT31_MAX;
        if (idat > limit) limit = idat;
    }
    if (length > limit) {
        chunk_fault(o, s->type, "chunk data is too large");
        return false;
    }
    s->chunk_left = length;
    s->crc = crc32_gzip_refl(0, s->type, 4);
    return true;
}

static void stop_checking(Stream* s) {
    if (!s->checking) return;
    inflateEnd(&s->check);
    s->checking = false;
}

// Hands zlib the n bytes just read into the input buffer, while it still
// follows the stream; it stops at check_limit bytes of output, as libpng's
// inflating stops at the image's last byte.
static bool check_piece(Stream* s, size_t n, PngFastOutcome* o) {
    z_stream* c = &s->check;
    c->next_in = s->in;
    c->avail_in = static_cast<uInt>(n);
    while (s->checking && c->avail_in > 0) {
        uLong room = s->check_limit - c->total_out;
        c->next_out = s->check_out;
        c->avail_out = static_cast<uInt>(room < sizeof s->check_out ? room : sizeof s->check_out);
        int ret = inflate(c, Z_NO_FLUSH);
        // A fault in the zlib header is read_zlib_header's to report.
        bool header_read = s->header_have == 2;
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR && !header_read &&
            c->total_out == 0) {
            stop_checking(s);
            return true;
        }
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
            chunk_fault(o, s->type, c->msg ? c->msg : "invalid data");
            stop_checking(s);
            return false;
        }
        if (ret != Z_OK || c->total_out >= s->check_limit) stop_checking(s);
    }
    return true;
}

// Gives the inflater more of the stream: the next bytes of this IDAT, or of
// the IDATs after it. A chunk of another kind before the stream is complete
// is libpng's "Not enough image data".
static bool refill(Stream* s, const Decode* d, PngFastOutcome* o) {
    while (s->chunk_left == 0) {
        if (!finish_chunk(s, o) || !next_chunk(s, d, o)) return false;
        if (!chunk_is(s->type, "IDAT")) {
            fault(o, PNG_FAST_BAD, "Not enough image data");
            return false;
        }
    }
    size_t n = s->chunk_left < sizeof s->in ? s->chunk_left : sizeof s->in;
    if (!read_exact(s, s->in, n, o)) return false;
    s->crc = crc32_gzip_refl(s->crc, s->in, n);
    s->chunk_left -= static_cast<uint32_t>(n);
    s->z.next_in = s->in;
    s->z.avail_in = static_cast<uint32_t>(n);
    return check_piece(s, n, o);
}

// Takes the zlib header from the input: the checks and messages of libpng
// (the window size first) and zlib, in their order.
static bool read_zlib_header(Stream* s, const Decode* d, PngFastOutcome* o) {
    while (s->header_have < 2) {
        if (s->z.avail_in == 0 && !refill(s, d, o)) return false;
        s->header[s->header_have++] = *s->z.next_in++;
        s->z.avail_in--;
        if (s->header_have == 1 && (s->header[0] >> 4) > 7) {
            chunk_fault(o, s->type, "invalid window size (libpng)");
            return false;
        }
    }
    unsigned cmf = s->header[0], flg = s->header[1];
    if ((cmf << 8 | flg) % 31 != 0) {
        chunk_fault(o, s->type, "incorrect header check");
        return false;
    }
    if ((cmf & 0x0F) != 8) {
        chunk_fault(o, s->type, "unknown compression method");
        return false;
    }
    if (flg & 0x20) {
        chunk_fault(o, s->type, "missing LZ dictionary");
        return false;
    }
    s->z.hist_bits = (cmf >> 4) + 8;
    s->z.crc_flag = ISAL_ZLIB_NO_HDR_VER;
    return true;
}

// zlib's words for ISA-L's faults.
static const char* inflate_message(int status) {
    switch (status) {
    case ISAL_INVALID_BLOCK:
        return "invalid block type";
    case ISAL_INVALID_SYMBOL:
        return "invalid code";
    case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
    case ISAL_INCORRECT_CHECKSUM:
        return "incorrect data check";
    default:
        return "invalid data";
    }
}

// Inflates into next_out/avail_out, reading more input as needed, until the
// output is full or the stream ends. Returns false with the outcome set on
// a fault; *wrote says how many bytes came out.
// *stream_fault is ISA-L's fault code when the fault is in the deflate
// data itself, else 0.
static bool inflate_into(Stream* s, const Decode* d, unsigned char* out, uint32_t room,
                         uint32_t* wrote, PngFastOutcome* o, int* stream_fault) {
    s->z.next_out = out;
    s->z.avail_out = room;
    *stream_fault = 0;
    *wrote = 0;
    for (;;) {
        uint32_t before_in = s->z.avail_in, before_out = s->z.avail_out;
        int status = isal_inflate(&s->z);
        if (status < 0) {
            chunk_fault(o, s->type, inflate_message(status));
            *stream_fault = status;
            *wrote = room - s->z.avail_out;
            return false;
        }
        if (s->z.block_state == ISAL_BLOCK_FINISH) {
            s->ended = true;
            break;
        }
        if (s->z.avail_out == 0) break;
        // With room left, ISA-L stops only when it has taken all its input.
        if (s->z.avail_in != 0 && s->z.avail_in == before_in && s->z.avail_out == before_out) {
            chunk_fault(o, s->type, inflate_message(0));
            return false;
        }
        if (s->z.avail_in == 0 && !refill(s, d, o)) return false;
    }
    *wrote = room - s->z.avail_out;
    return true;
}

// After the stream: the rest of its last IDAT, and the chunks up to IEND.
static bool read_to_end(Stream* s, const Decode* d, PngFastOutcome* o) {
    for (;;) {
        if (!finish_chunk(s, o) || !next_chunk(s, d, o)) return false;
        const unsigned char* t = s->type;
        if (chunk_is(t, "IHDR")) {
            chunk_fault(o, t, "out of place");
            return false;
        }
        if (chunk_is(t, "PLTE") && d->image->has_plte) {
            chunk_fault(o, t, "duplicate");
            return false;
        }
        if (chunk_is(t, "IEND")) return finish_chunk(s, o);
    }
}

// One turn of the inflater: fills the free part of the ring, or once the
// rows are all out, finishes the stream and the file. Returns whether it
// did anything.
static bool inflate_turn(Decode* d) {
    Stream* s = d->stream;
    PngFastOutcome* o = &d->inflate_outcome;
    if (d->stop.load(std::memory_order_acquire)) {
        d->inflate_done.store(true, std::memory_order_release);
        return true;
    }
    uint64_t pos = d->produced.load(std::memory_order_relaxed);
    bool ok = true;
    if (s->header_have < 2) ok = read_zlib_header(s, d, o);
    if (ok && pos < d->image_bytes) {
        // The row above the converter's next one stays in the ring.
        uint64_t rows_free = static_cast<uint64_t>(d->converted.load(std::memory_order_acquire)) +
                             static_cast<uint64_t>(d->slots) - 1;
        uint64_t limit = rows_free * d->stride;
        if (limit > d->image_bytes) limit = d->image_bytes;
        if (pos >= limit) return false;
        uint64_t ring_bytes = static_cast<uint64_t>(d->slots) * d->stride;
        uint64_t at = pos % ring_bytes;
        uint64_t room = limit - pos;
        if (room > ring_bytes - at) room = ring_bytes - at;
        uint32_t wrote = 0;
        int stream_fault = 0;
        ok =
            inflate_into(s, d, d->ring + at, static_cast<uint32_t>(room), &wrote, o, &stream_fault);
        d->produced.store(pos + wrote, std::memory_order_release);
        // ISA-L may meet a fault in the symbol after the last row's byte
        // before it returns the row: a fault after the image (below).
        if (!ok && stream_fault != 0 && stream_fault != ISAL_INCORRECT_CHECKSUM &&
            pos + wrote == d->image_bytes) {
            memset(o, 0, sizeof *o);
            s->ended = true;
            ok = true;
        }
        if (ok && s->ended && pos + wrote < d->image_bytes) {
            fault(o, PNG_FAST_BAD, "Not enough image data");
            ok = false;
        }
        if (ok) return true;
    } else if (ok) {
        // Past the last row: the rest of the stream and the chunks after
        // it. As with libpng, bytes beyond the image are dropped, and a
        // fault in the deflate data after them ends the stream quietly;
        // but a stream that holds just the image must end with its
        // Adler-32 right.
        bool extra = false;
        while (ok && !s->ended) {
            uint32_t wrote = 0;
            int stream_fault = 0;
            ok = inflate_into(s, d, s->spill, sizeof s->spill, &wrote, o, &stream_fault);
            extra = extra || wrote > 0;
            if (!ok && stream_fault != 0 && (extra || stream_fault != ISAL_INCORRECT_CHECKSUM)) {
                memset(o, 0, sizeof *o);
                s->ended = true;
                ok = true;
            }
        }
        if (ok && read_to_end(s, d, o)) o->status = PNG_FAST_OK;
    }
    d->inflate_done.store(true, std::memory_order_release);
    return true;
}

// One turn of the converter: every row the ring holds, unfiltered and handed
// to the sink. Returns whether it did anything.
static bool convert_turn(Decode* d) {
    // Read before `produced`: done, then no more rows will come.
    bool inflater_done = d->inflate_done.load(std::memory_order_acquire);
    uint64_t have = d->produced.load(std::memory_order_acquire);
    int ready = static_cast<int>(have / d->stride);
    int y = d->converted.load(std::memory_order_relaxed);
    if (y >= ready) {
        if (inflater_done || y == d->image->rows)
            d->convert_done.store(true, std::memory_order_release);
        return false;
    }
    const int bpp = d->image->bpp;
    PngFastOutcome* o = &d->convert_outcome;
    for (; y < ready; y++) {
        unsigned char* row = d->ring + static_cast<size_t>(y % d->slots) * d->stride;
        const unsigned char* prior =
            y == 0 ? d->zero_row
                   : d->ring + static_cast<size_t>((y - 1) % d->slots) * d->stride + 1;
        int filter = row[0];
        if (filter >= PNG_ROW_FILTERS) {
            fault(o, PNG_FAST_BAD, "bad adaptive filter value");
        } else {
            png_unfilter_row(filter, row + 1, prior, d->row_bytes, bpp);
            int bad = d->sink(d->context, row + 1, y);
            if (bad < 0) {
                d->converted.store(y + 1, std::memory_order_release);
                continue;
            }
            o->status = PNG_FAST_BAD_INDEX;
            o->row = y;
            o->x = bad;
        }
        d->stop.store(true, std::memory_order_release);
        d->convert_done.store(true, std::memory_order_release);
        return true;
    }
    if (y == d->image->rows) d->convert_done.store(true, std::memory_order_release);
    return true;
}

// The idle thread's turn: readies the next rows of the destination, up to
// commit_ahead rows past the last one inflated. Returns whether it did.
static bool commit_turn(Decode* d) {
    int converted = d->converted.load(std::memory_order_acquire);
    int inflated = static_cast<int>(d->produced.load(std::memory_order_acquire) / d->stride);
    if (d->committed < converted) d->committed = converted;
    int64_t target = int64_t{inflated} + d->commit_ahead;
    if (target > d->image->rows) target = d->image->rows;
    if (d->committed >= target) return false;
    int y1 = static_cast<int>(target < int64_t{d->committed} + d->commit_step
                                  ? target
                                  : int64_t{d->committed} + d->commit_step);
    d->commit(d->context, d->committed, y1);
    d->committed = y1;
    return true;
}

// Takes a free role, runs one turn of it unless it is done (the other
// thread may have finished it since `done` was read), and gives it back.
static bool try_role(std::atomic<bool>* role, std::atomic<bool>* done, Decode* d,
                     bool (*turn)(Decode*)) {
    bool expected = false;
    if (!role->compare_exchange_strong(expected, true, std::memory_order_acquire)) return false;
    bool did = !done->load(std::memory_order_acquire) && turn(d);
    role->store(false, std::memory_order_release);
    return did;
}

// What every thread runs: either role, until both are done.
static void run_roles(Decode* d) {
    int idle = 0;
    for (;;) {
        bool did = false;
        if (!d->inflate_done.load(std::memory_order_acquire))
            did |= try_role(&d->inflating, &d->inflate_done, d, inflate_turn);
        if (!d->convert_done.load(std::memory_order_acquire))
            did |= try_role(&d->converting, &d->convert_done, d, convert_turn);
        if (d->inflate_done.load(std::memory_order_acquire) &&
            d->convert_done.load(std::memory_order_acquire))
            return;
        if (!did && d->commit) did = try_role(&d->committing, &d->convert_done, d, commit_turn);
        if (did) {
            idle = 0;
        } else if (++idle < IDLE_POLLS) {
            std::this_thread::yield();
        } else {
            std::this_thread::sleep_for(IDLE_SLEEP);
        }
    }
}

static void run_task(void* context, int, int) { run_roles(static_cast<Decode*>(context)); }

void png_fast_decode(const PngFastImage* image, PngRowSink sink, PngRowsCommit commit,
                     void* context, PngFastOutcome* outcome) {
    // A row's bytes fit: the caller's limits keep a picture's width x 4
    // well within int.
    size_t row_bytes = static_cast<size_t>(image->cols) * static_cast<size_t>(image->bpp);
    size_t stride = row_bytes + 1;
    size_t fit = PNG_FAST_RING_BYTES / stride;
    int slots = fit < 3 ? 3 : static_cast<int>(fit);
    if (slots > image->rows + 1) slots = image->rows + 1;

    Decode* d = new (img_alloc_row(1, sizeof(Decode))) Decode;
    d->image = image;
    d->sink = sink;
    d->commit = commit;
    d->context = context;
    size_t dest = image->destination_row_bytes > 0 ? image->destination_row_bytes : 1;
    d->commit_ahead = static_cast<int>(PNG_FAST_COMMIT_AHEAD / dest) + 1;
    d->commit_step = static_cast<int>(PNG_FAST_COMMIT_STEP / dest) + 1;
    d->committed = 0;
    d->row_bytes = row_bytes;
    d->stride = stride;
    d->slots = slots;
    d->image_bytes = static_cast<uint64_t>(image->rows) * stride;
    d->ring = static_cast<unsigned char*>(img_alloc_row(slots, stride));
    d->zero_row = static_cast<unsigned char*>(img_alloc_row(1, row_bytes));
    memset(d->zero_row, 0, row_bytes);
    d->stream = static_cast<Stream*>(img_alloc_row(1, sizeof(Stream)));
    Stream* s = d->stream;
    s->source = image->source;
    isal_inflate_init(&s->z);
    s->z.avail_in = 0;
    memcpy(s->type, "IDAT", 4);
    s->chunk_left = image->idat_length;
    s->crc = crc32_gzip_refl(0, s->type, 4);
    s->header_have = 0;
    s->ended = false;
    memset(&s->check, 0, sizeof s->check);
    s->check_limit =
        d->image_bytes < CHECKED_BYTES ? static_cast<uLong>(d->image_bytes) : CHECKED_BYTES;
    // Window bits 0: the header's, as libpng asks.
    s->checking = inflateInit2(&s->check, 0) == Z_OK;
    memset(&d->inflate_outcome, 0, sizeof d->inflate_outcome);
    memset(&d->convert_outcome, 0, sizeof d->convert_outcome);

    if (img_worker_count() >= 2)
        img_run_tasks(2, 2, run_task, d);
    else
        run_roles(d);

    // The sink's refusal or a bad filter comes from a row before any the
    // inflater failed on: it is the first fault, as libpng would meet it.
    *outcome = d->convert_outcome.status != PNG_FAST_OK ? d->convert_outcome : d->inflate_outcome;
    stop_checking(s);
    img_free_row(d->stream);
    img_free_row(d->zero_row);
    img_free_row(d->ring);
    d->~Decode();
    img_free_row(d);
}
