// Scan lines encoded on several threads, in chunks, and written in order.
#include "pcx_writer.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A chunk holds as many whole scan lines as fit this many bytes at their
// longest encoding, and at least one (3 lines of a 3000-pixel photograph).
// Large enough that handing a chunk between threads (a lock and a wake-up,
// some microseconds) costs little beside encoding it (tens of
// microseconds): on the bench's photograph 64 KiB took the same time as
// 128 KiB, and its ring of chunks 0.04 bytes a pixel less.
static const int64_t CHUNK_BYTES = 64 * 1024;

// Chunks in flight per thread: one being encoded, one encoded and waiting
// its turn, so that no thread waits while the writer copies one out.
static const int SLOTS_PER_WORKER = 2;

// Marks a slot whose chunk is not encoded yet.
static const int64_t SLOT_PENDING = -1;

// The work of one write_pcx_lines call, shared by its threads. Chunk c
// goes to slot c % slots; the fields below the mutex change only under it.
struct LineChunks {
    int rows;
    int lines_per_chunk;
    int chunks;
    int slots;
    int64_t capacity; // bytes of one slot
    unsigned char* buffers;
    PcxLineEncoder encode;
    const void* context;
    unsigned char* scratch; // per worker: scratch_bytes each
    int64_t scratch_bytes;

    std::mutex lock;
    std::condition_variable changed;
    int next_claim; // the next chunk to encode
    int next_write; // the next chunk to write; its slot is the oldest
    bool stop;      // the writer failed: encode nothing more
    int64_t* sizes; // per slot: the encoded bytes, or SLOT_PENDING
};

// Encodes chunk `chunk` into its slot and returns the bytes stored.
static int64_t encode_chunk(const LineChunks* work, int chunk, unsigned char* scratch) {
    int first = chunk * work->lines_per_chunk;
    int end =
        work->rows - first < work->lines_per_chunk ? work->rows : first + work->lines_per_chunk;
    unsigned char* out = work->buffers + static_cast<int64_t>(chunk % work->slots) * work->capacity;
    return work->encode(work->context, first, end, out, scratch);
}

// Whether a chunk can be claimed now: one is left and its slot is free.
static bool can_claim(const LineChunks* work) {
    return work->next_claim < work->chunks && work->next_claim < work->next_write + work->slots;
}

// A helper's job: claims chunks in turn and encodes them until none is
// left or the writer stops it. It never writes and never fails.
static void helper_main(void* context, int worker) {
    LineChunks* work = static_cast<LineChunks*>(context);
    unsigned char* scratch = work->scratch + worker * work->scratch_bytes;
    std::unique_lock<std::mutex> hold(work->lock);
    for (;;) {
        work->changed.wait(hold, [work] {
            return work->stop || work->next_claim >= work->chunks || can_claim(work);
        });
        if (work->stop || work->next_claim >= work->chunks) return;
        int chunk = work->next_claim++;
        hold.unlock();
        int64_t size = encode_chunk(work, chunk, scratch);
        hold.lock();
        work->sizes[chunk % work->slots] = size;
        work->changed.notify_all();
    }
}

// Stops the helpers after the chunks they are encoding and waits for them:
// no thread of this call runs any more afterwards.
static void stop_helpers(ImgHelpers* helpers, LineChunks* work) {
    {
        std::lock_guard<std::mutex> hold(work->lock);
        work->stop = true;
    }
    work->changed.notify_all();
    img_wait_helpers(helpers);
}

void write_pcx_lines(FILE* stream, int rows, int64_t line_bytes_max, int64_t scratch_bytes,
                     PcxLineEncoder encode, const void* context) {
    if (rows <= 0) return;
    // A scan line of a PCX file is at most 65535 pixels of at most 4 planes
    // of 8 bits, encoded at most twice over: far below this.
    const int64_t LINE_BYTES_LIMIT = int64_t{1} << 24;
    if (line_bytes_max <= 0 || line_bytes_max > LINE_BYTES_LIMIT || scratch_bytes < 0 ||
        scratch_bytes > LINE_BYTES_LIMIT)
        img_error("internal error: a scan line of %lld bytes",
                  static_cast<long long>(line_bytes_max));

    LineChunks work;
    work.rows = rows;
    int64_t per_chunk = CHUNK_BYTES / line_bytes_max;
    work.lines_per_chunk = per_chunk < 1      ? 1
                           : per_chunk > rows ? rows
                                              : static_cast<int>(per_chunk);
    work.chunks = (rows - 1) / work.lines_per_chunk + 1;
    int workers = img_worker_count();
    if (workers > work.chunks) workers = work.chunks;
    work.slots = SLOTS_PER_WORKER * workers;
    // At most CHUNK_BYTES or one line, both within LINE_BYTES_LIMIT: the
    // product cannot overflow.
    work.capacity = work.lines_per_chunk * line_bytes_max + PCX_ENCODE_SLACK;
    work.buffers =
        static_cast<unsigned char*>(img_alloc_row(work.slots, static_cast<size_t>(work.capacity)));
    unsigned char* scratch = static_cast<unsigned char*>(
        img_alloc_row(workers, static_cast<size_t>(scratch_bytes > 0 ? scratch_bytes : 1)));
    work.sizes = static_cast<int64_t*>(img_alloc_row(work.slots, sizeof(int64_t)));
    for (int s = 0; s < work.slots; s++) work.sizes[s] = SLOT_PENDING;
    work.encode = encode;
    work.context = context;
    work.scratch = scratch;
    work.scratch_bytes = scratch_bytes;
    work.next_claim = 0;
    work.next_write = 0;
    work.stop = false;

    // Without helpers this thread does the work alone: the bytes are the
    // same.
    ImgHelpers helpers;
    img_start_helpers(&helpers, workers - 1, helper_main, &work);

    // This thread writes each chunk as soon as it is its turn and encoded,
    // and otherwise encodes the next one itself.
    std::unique_lock<std::mutex> hold(work.lock);
    while (work.next_write < work.chunks) {
        int slot = work.next_write % work.slots;
        int64_t size = work.sizes[slot];
        if (size != SLOT_PENDING) {
            hold.unlock();
            const unsigned char* bytes = work.buffers + slot * work.capacity;
            bool written =
                fwrite(bytes, 1, static_cast<size_t>(size), stream) == static_cast<size_t>(size);
            if (!written) {
                // Nothing of this call may be left behind when a fatal
                // hook jumps away from it instead of ending the process.
                stop_helpers(&helpers, &work);
                img_free_row(work.sizes);
                img_free_row(scratch);
                img_free_row(work.buffers);
                img_error("Error writing byte to output file.");
            }
            hold.lock();
            work.sizes[slot] = SLOT_PENDING;
            work.next_write++;
            work.changed.notify_all();
        } else if (can_claim(&work)) {
            int chunk = work.next_claim++;
            hold.unlock();
            int64_t encoded = encode_chunk(&work, chunk, scratch);
            hold.lock();
            work.sizes[chunk % work.slots] = encoded;
        } else {
            work.changed.wait(hold);
        }
    }
    hold.unlock();
    img_wait_helpers(&helpers);
    img_free_row(work.sizes);
    img_free_row(scratch);
    img_free_row(work.buffers);
}
