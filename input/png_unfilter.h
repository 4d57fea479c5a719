// Undoing a PNG row's filter, in place: SSE2 where the processor has it
// (every x86-64 one), plain C elsewhere. Private to input/.
#ifndef PCXENC_INPUT_PNG_UNFILTER_H
#define PCXENC_INPUT_PNG_UNFILTER_H

#include <cstddef>

// The filter types a row's first byte names: 0 None, 1 Sub, 2 Up,
// 3 Average, 4 Paeth.
constexpr int PNG_ROW_FILTERS = 5;

// Undoes filter `filter` (0..4: the caller refuses others) on the n bytes
// of `row`, the bytes after the filter byte, given `prior`, the previous
// row already unfiltered (all zeros above the first row). `bpp` is the
// bytes of a whole pixel, 1 to 4. Nothing past the n bytes of either row
// is read or written.
void png_unfilter_row(int filter, unsigned char* row, const unsigned char* prior, size_t n,
                      int bpp);

// The same in plain C, for the test that compares the two.
void png_unfilter_row_portable(int filter, unsigned char* row, const unsigned char* prior, size_t n,
                               int bpp);

#endif
