// Standard output's buffer: process set-up and the final flush.
#ifndef PCXENC_DRIVER_OUTPUT_H
#define PCXENC_DRIVER_OUTPUT_H

// Gives standard output a buffer of 1 MiB, owned here and released by
// finish_output, so that the output reaches the kernel in big blocks. Call
// it before anything is written to standard output. Failure is fatal.
void start_output(void);

// Flushes and closes standard output and releases the buffer; a failure is
// fatal. Without this check a full disk would lose the image and still
// report success.
void finish_output(void);

#endif
