// Test-only decoder: reads PCX files with ffmpeg's libraries (see
// decode_main.h), the way the ffmpeg program does: libavformat's image
// demuxer, libavcodec's PCX decoder, and libswscale to 8-bit RGB.
#include "decode_main.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libswscale/swscale.h>
}

namespace {

// "what: <ffmpeg's text for the error code>".
std::string av_message(const char* what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

// Decodes the first frame of the open input into `frame`.
bool first_frame(AVFormatContext* input, AVFrame* frame, std::string* message) {
    int status = avformat_find_stream_info(input, nullptr);
    if (status < 0) {
        *message = av_message("avformat_find_stream_info", status);
        return false;
    }
    if (input->nb_streams < 1) {
        *message = "no stream";
        return false;
    }
    const AVCodecParameters* par = input->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) {
        *message = "no decoder for the stream";
        return false;
    }
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    bool ok = false;
    if (!ctx || !packet) {
        *message = "out of memory";
    } else if ((status = avcodec_parameters_to_context(ctx, par)) < 0 ||
               (status = avcodec_open2(ctx, codec, nullptr)) < 0) {
        *message = av_message("avcodec_open2", status);
    } else if ((status = av_read_frame(input, packet)) < 0) {
        *message = av_message("av_read_frame", status);
    } else if ((status = avcodec_send_packet(ctx, packet)) < 0) {
        *message = av_message("avcodec_send_packet", status);
    } else {
        avcodec_send_packet(ctx, nullptr); // flush: the one frame comes out now
        status = avcodec_receive_frame(ctx, frame);
        ok = status >= 0;
        if (!ok) *message = av_message("avcodec_receive_frame", status);
    }
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return ok;
}

} // namespace

// Reads the first frame of `path` and converts it to RGB24 with libswscale,
// as the ffmpeg program does for "-pix_fmt rgb24".
bool decode_file(const char* path, Decoded* out, std::string* message) {
    AVFormatContext* input = nullptr;
    int status = avformat_open_input(&input, path, nullptr, nullptr);
    if (status < 0) {
        *message = av_message("avformat_open_input", status);
        return false;
    }
    AVFrame* frame = av_frame_alloc();
    bool ok = frame && first_frame(input, frame, message);
    avformat_close_input(&input);
    if (ok)
        ok = frame->width > 0 && frame->height > 0 &&
             size_decoded(size_t(frame->width), size_t(frame->height), out, message);
    SwsContext* scale = nullptr;
    if (ok) {
        scale =
            sws_getContext(frame->width, frame->height, AVPixelFormat(frame->format), frame->width,
                           frame->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
        if (!scale) *message = "sws_getContext refused the pixel format";
        ok = scale != nullptr;
    }
    if (ok) {
        uint8_t* dst[4] = {out->rgb.data(), nullptr, nullptr, nullptr};
        int dst_stride[4] = {frame->width * 3, 0, 0, 0};
        ok = sws_scale(scale, frame->data, frame->linesize, 0, frame->height, dst, dst_stride) ==
             frame->height;
        if (!ok) *message = "sws_scale failed";
    }
    if (!ok && message->empty()) *message = "empty frame";
    sws_freeContext(scale);
    av_frame_free(&frame);
    return ok;
}

int main(int argc, char** argv) {
    av_log_set_level(AV_LOG_QUIET);
    return decode_main(argc, argv);
}
