// Standard output's buffer and -o FILE: process set-up and the final flush.
#ifndef PCXENC_DRIVER_OUTPUT_H
#define PCXENC_DRIVER_OUTPUT_H

// Gives standard output a buffer of 1 MiB, owned here and released by
// finish_output, so that the output reaches the kernel in big blocks. Call
// it before anything is written to standard output.
//   With `path` (-o FILE; nullptr or "-" for standard output), standard
// output becomes a new temporary file in FILE's directory, created
// exclusively with the mode a new file gets under the umask, and
// finish_output renames it over FILE: an existing FILE stays as it was
// until the whole image is written. Any failure until then (img_error, or
// SIGHUP, SIGINT, SIGQUIT, SIGTERM or SIGXFSZ) removes the temporary file.
//   Without `path`, a terminal on standard output is refused unless
// `force`: a PCX file there is noise that may upset the terminal.
// Failure is fatal.
void start_output(const char* path, bool force);

// Flushes and closes standard output and releases the buffer; with -o,
// moves the file into place. A failure is fatal. Without this check a
// full disk would lose the image and still report success.
void finish_output(void);

#endif
