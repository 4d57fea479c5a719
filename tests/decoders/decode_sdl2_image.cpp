// Test-only decoder: reads PCX files with SDL2_image (see decode_main.h).
#include "decode_main.h"

#include <SDL.h>
#include <SDL_image.h>

// Reads `path` with IMG_Load, which picks the format from the contents, and
// converts the surface to RGB24 with SDL.
bool decode_file(const char* path, Decoded* out, std::string* message) {
    SDL_Surface* loaded = IMG_Load(path);
    if (!loaded) {
        *message = std::string("IMG_Load: ") + IMG_GetError();
        return false;
    }
    SDL_Surface* rgb = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_RGB24, 0);
    SDL_FreeSurface(loaded);
    if (!rgb) {
        *message = std::string("SDL_ConvertSurfaceFormat: ") + SDL_GetError();
        return false;
    }
    bool sized =
        rgb->w > 0 && rgb->h > 0 && size_decoded(size_t(rgb->w), size_t(rgb->h), out, message);
    if (!sized && message->empty()) *message = "empty surface";
    if (sized && SDL_LockSurface(rgb) == 0) {
        for (size_t y = 0; y < out->rows; ++y)
            std::memcpy(out->rgb.data() + y * out->cols * 3,
                        static_cast<const unsigned char*>(rgb->pixels) + y * size_t(rgb->pitch),
                        out->cols * 3);
        SDL_UnlockSurface(rgb);
    } else if (sized) {
        *message = std::string("SDL_LockSurface: ") + SDL_GetError();
        sized = false;
    }
    SDL_FreeSurface(rgb);
    return sized;
}

int main(int argc, char** argv) { return decode_main(argc, argv); }
