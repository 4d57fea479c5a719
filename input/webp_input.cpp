// WebP input through libwebp: lossy and lossless still pictures, decoded to
// 8-bit RGBA and composited over the background exactly as PNG's alpha is.
// An animated file is refused: its frames need libwebpdemux and a choice
// of frame that a still picture's converter should not make silently.
#include "input_internal.h"

#include <webp/decode.h>

#include <cstring>

struct WebpReader {
    const unsigned char* data; // the whole file, kept until the process ends
    size_t length;
    int cols, rows;
    bool alpha;
};

static void release(WebpReader* r) { img_free_row(r); }

WebpReader* read_webp_header(InputSource* source, InputInfo* info) {
    WebpReader* r = static_cast<WebpReader*>(img_alloc_row(1, sizeof(WebpReader)));
    memset(r, 0, sizeof *r);
    r->data = source_read_all(source, "WebP", &r->length);
    WebPBitstreamFeatures features;
    VP8StatusCode status = WebPGetFeatures(r->data, r->length, &features);
    if (status != VP8_STATUS_OK) {
        release(r);
        input_failed("WebP", status == VP8_STATUS_NOT_ENOUGH_DATA, "the header is malformed");
    }
    if (features.has_animation) {
        release(r);
        img_error("bad WebP file: an animation; pcxenc reads still WebP pictures");
    }
    r->cols = features.width;
    r->rows = features.height;
    r->alpha = features.has_alpha != 0;
    info->cols = r->cols;
    info->rows = r->rows;
    info->maxval = 255;
    info->has_alpha = r->alpha;
    info->palette_count = 0;
    return r;
}

PixelRows read_webp_pixels(WebpReader* r, Pixel bg) {
    // RGBA into rows of 4 x cols bytes, back to back, as libwebp writes them.
    const int cols = r->cols, rows = r->rows;
    if (cols > INT32_MAX / 4) img_error("the image is too large for this machine's memory");
    unsigned char** rgba = img_alloc_byte_rows(4 * cols, rows);
    size_t stride = 4 * static_cast<size_t>(cols);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) img_error("internal error: libwebp's version differs");
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = rgba[0];
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size = stride * static_cast<size_t>(rows);
    VP8StatusCode status = WebPDecode(r->data, r->length, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) {
        release(r);
        input_failed("WebP", status == VP8_STATUS_NOT_ENOUGH_DATA,
                     "the picture data does not decode");
    }
    release(r);
    PixelRows pixels = img_alloc_pixel_rows(cols, rows);
    for (int y = 0; y < rows; y++) {
        const unsigned char* s = rgba[y];
        Pixel* out = pixels[y];
        for (int x = 0; x < cols; x++, s += 4) {
            uint32_t a = s[3];
            out[x] = {composite_8(s[0], a, bg.r), composite_8(s[1], a, bg.g),
                      composite_8(s[2], a, bg.b)};
        }
    }
    return pixels;
}

void close_webp_reader(WebpReader* reader) { release(reader); }
