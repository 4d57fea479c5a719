// Hooks for test harnesses (fuzzers) that run many conversions in one
// process. They exist only in builds with PCXENC_TEST_HOOKS defined; the
// shipped program has none of them.
#ifndef PCXENC_IMAGELIB_TESTING_H
#define PCXENC_IMAGELIB_TESTING_H

#ifdef PCXENC_TEST_HOOKS

// After img_error has printed its message it calls `hook` instead of
// ending the process; the hook must not return (it longjmps back into the
// harness). nullptr restores the normal exit.
void img_set_fatal_hook(void (*hook)(void));

// Releases every block the library has allocated and not yet released:
// what a conversion keeps for the life of the process, and what a fatal
// error left behind.
void img_release_all(void);

#endif

#endif
