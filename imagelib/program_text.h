// Texts that the program using the library supplies: img_init prints them
// for -help and -version.
#ifndef PCXENC_IMAGELIB_PROGRAM_TEXT_H
#define PCXENC_IMAGELIB_PROGRAM_TEXT_H

// Usage, one option a line, ending in a newline. Printed on standard output.
extern const char img_program_usage[];

// One line naming the program and its version, without the newline.
extern const char img_program_version[];

#endif
