// Test-only decoder: reads PCX files with DevIL (see decode_main.h).
#include "decode_main.h"

#include <IL/il.h>

namespace {

// Name of a DevIL error code, as il.h spells it.
const char* error_name(ILenum code) {
    switch (code) {
    case IL_OUT_OF_MEMORY:
        return "IL_OUT_OF_MEMORY";
    case IL_FORMAT_NOT_SUPPORTED:
        return "IL_FORMAT_NOT_SUPPORTED";
    case IL_INTERNAL_ERROR:
        return "IL_INTERNAL_ERROR";
    case IL_INVALID_VALUE:
        return "IL_INVALID_VALUE";
    case IL_ILLEGAL_FILE_VALUE:
        return "IL_ILLEGAL_FILE_VALUE";
    case IL_INVALID_FILE_HEADER:
        return "IL_INVALID_FILE_HEADER";
    case IL_COULD_NOT_OPEN_FILE:
        return "IL_COULD_NOT_OPEN_FILE";
    case IL_INVALID_EXTENSION:
        return "IL_INVALID_EXTENSION";
    case IL_BAD_DIMENSIONS:
        return "IL_BAD_DIMENSIONS";
    case IL_FILE_READ_ERROR:
        return "IL_FILE_READ_ERROR";
    default:
        return "another error";
    }
}

} // namespace

// Reads `path` with ilLoadImage (which picks the format from the file
// name), top row first, converted to 8-bit RGB by DevIL.
bool decode_file(const char* path, Decoded* out, std::string* message) {
    ILuint name = 0;
    ilGenImages(1, &name);
    ilBindImage(name);
    bool ok = ilLoadImage(path) == IL_TRUE;
    if (!ok) {
        ILenum code = ilGetError();
        char text[80];
        std::snprintf(text, sizeof text, "ilLoadImage: %s (0x%04X)", error_name(code),
                      unsigned(code));
        *message = text;
    }
    if (ok && ilConvertImage(IL_RGB, IL_UNSIGNED_BYTE) != IL_TRUE) {
        *message = "ilConvertImage failed";
        ok = false;
    }
    if (ok) {
        ILint cols = ilGetInteger(IL_IMAGE_WIDTH), rows = ilGetInteger(IL_IMAGE_HEIGHT);
        ok = cols > 0 && rows > 0 && size_decoded(size_t(cols), size_t(rows), out, message);
        if (!ok && message->empty()) *message = "empty image";
        if (ok)
            ilCopyPixels(0, 0, 0, ILuint(cols), ILuint(rows), 1, IL_RGB, IL_UNSIGNED_BYTE,
                         out->rgb.data());
    }
    ilDeleteImages(1, &name);
    return ok;
}

int main(int argc, char** argv) {
    ilInit();
    // Rows come out top first whatever the file's own origin.
    ilEnable(IL_ORIGIN_SET);
    ilOriginFunc(IL_ORIGIN_UPPER_LEFT);
    return decode_main(argc, argv);
}
