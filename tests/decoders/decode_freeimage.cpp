// Test-only decoder: reads PCX files with FreeImage (see decode_main.h).
#include "decode_main.h"

#include <FreeImage.h>

namespace {

// FreeImage reports errors through a callback; the last one explains a
// refusal.
std::string last_message;

void keep_message(FREE_IMAGE_FORMAT, const char* text) { last_message = text ? text : ""; }

} // namespace

// Reads `path` the way a FreeImage program would: the format from the
// file's contents, then FreeImage_Load and a conversion to 24 bits.
bool decode_file(const char* path, Decoded* out, std::string* message) {
    last_message.clear();
    FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
    if (format == FIF_UNKNOWN) {
        *message = "FreeImage does not recognise the file";
        return false;
    }
    FIBITMAP* loaded = FreeImage_Load(format, path, 0);
    if (!loaded) {
        *message = last_message.empty() ? "FreeImage_Load failed" : last_message;
        return false;
    }
    FIBITMAP* rgb = FreeImage_ConvertTo24Bits(loaded);
    FreeImage_Unload(loaded);
    if (!rgb) {
        *message = "FreeImage_ConvertTo24Bits failed";
        return false;
    }
    bool sized = size_decoded(FreeImage_GetWidth(rgb), FreeImage_GetHeight(rgb), out, message);
    for (size_t y = 0; sized && y < out->rows; ++y) {
        // FreeImage keeps the bottom row first.
        const BYTE* line = FreeImage_GetScanLine(rgb, int(out->rows - 1 - y));
        unsigned char* dst = out->rgb.data() + y * out->cols * 3;
        for (size_t x = 0; x < out->cols; ++x) {
            dst[3 * x] = line[3 * x + FI_RGBA_RED];
            dst[3 * x + 1] = line[3 * x + FI_RGBA_GREEN];
            dst[3 * x + 2] = line[3 * x + FI_RGBA_BLUE];
        }
    }
    FreeImage_Unload(rgb);
    return sized;
}

int main(int argc, char** argv) {
    FreeImage_Initialise(FALSE);
    FreeImage_SetOutputMessage(keep_message);
    int status = decode_main(argc, argv);
    FreeImage_DeInitialise();
    return status;
}
