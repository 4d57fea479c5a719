// JPEG input read row by row (input_stream_rows) and the 24-bit road that
// encodes the rows as they come: over a table of JPEG forms, on one thread
// and on two, the rows must be the pixels input_read_pixels gives, and
// every conversion must give the bytes and notices of the same conversion
// of the pixels as a PPM file, decoded by Pillow (an independent decoder
// on the same libjpeg-turbo defaults).
#include "imagelib/testing.h"
#include "input/input.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// Each form: name, Pillow's save options, and the picture. "photo" has
// more than 256 colors in its first row; "late" only in its last rows (a
// flat top), so the kept rows are encoded when the colors pass 256; "flat"
// has a handful of colors and is written color-mapped.
const char* const FORMS_SCRIPT = R"(
import sys
from PIL import Image, ImageDraw
out = sys.argv[1]
def photo(w, h):
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 7 + y * 3) % 256, (x * y) % 253, (x * x + 5 * y) % 241)
                for y in range(h) for x in range(w)])
    return im
late = Image.new("RGB", (97, 60), (32, 64, 96))
late.paste(photo(97, 9), (0, 51))
flat = Image.new("RGB", (75, 41), (200, 30, 30))
ImageDraw.Draw(flat).rectangle([10, 5, 40, 30], fill=(20, 200, 60))
forms = [
    ("baseline_420", photo(131, 67), {"quality": 90}),
    ("baseline_422", photo(64, 48), {"subsampling": 1}),
    ("baseline_444", photo(57, 33), {"subsampling": 0, "quality": 95}),
    ("progressive_420", photo(131, 67), {"progressive": True}),
    ("progressive_444", photo(40, 90), {"progressive": True, "subsampling": 0}),
    ("optimized", photo(33, 17), {"optimize": True}),
    ("grey", photo(70, 35).convert("L"), {}),
    ("grey_progressive", photo(70, 35).convert("L"), {"progressive": True}),
    ("late", late, {"subsampling": 0, "quality": 100}),
    ("flat", flat, {"subsampling": 0, "quality": 100}),
    ("one_pixel", photo(1, 1), {}),
    ("one_column", photo(1, 300), {}),
    ("three_rows", photo(700, 3), {}),
]
for name, im, options in forms:
    im.save(f"{out}/{name}.jpg", "JPEG", **options)
    Image.open(f"{out}/{name}.jpg").convert("RGB").save(f"{out}/{name}.ppm")
    print(name)
)";

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class JpegStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char dir_template[] = "/tmp/pcxenc_jpeg_stream_XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
        RunResult made = run_program({"/usr/bin/python3", "-c", FORMS_SCRIPT, dir});
        ASSERT_EQ(made.status, 0) << made.err;
        std::istringstream names(made.out);
        for (std::string name; names >> name;) forms.push_back(name);
        ASSERT_EQ(forms.size(), 13u);
    }
    static void TearDownTestSuite() { run_program({"rm", "-rf", dir}); }

    static std::string dir;
    static std::vector<std::string> forms;
};

std::string JpegStream::dir;
std::vector<std::string> JpegStream::forms;

// The picture's samples, 3 a pixel: through input_read_pixels, or the rows
// input_stream_rows hands on, expanded, checked to come in order, once.
struct Streamed {
    int channels = 0, next = 0;
    bool in_order = true;
    int cols = 0;
    std::vector<uint32_t> samples;
};

void take_row(void* context, const unsigned char* row, int y) {
    Streamed* s = static_cast<Streamed*>(context);
    s->in_order = s->in_order && y == s->next++;
    std::vector<Pixel> pixels(static_cast<size_t>(s->cols));
    input_expand_row(row, s->channels, s->cols, pixels.data());
    for (const Pixel& p : pixels) s->samples.insert(s->samples.end(), {p.r, p.g, p.b});
}

std::vector<uint32_t> decode(const std::string& file, bool streamed, int workers, bool* in_order) {
    img_set_worker_count(workers);
    FILE* f = fmemopen(const_cast<char*>(file.data()), file.size(), "rb");
    InputInfo info;
    InputReader* reader = input_read_header(f, &info);
    Streamed s;
    s.cols = info.cols;
    if (streamed) {
        EXPECT_TRUE(input_streams_rows(reader));
        s.channels = input_row_channels(reader);
        input_reserve_pixels(reader);
        input_stream_rows(reader, take_row, nullptr, &s);
        *in_order = s.in_order && s.next == info.rows;
    } else {
        PixelRows px = input_read_pixels(reader);
        for (int y = 0; y < info.rows; y++)
            for (int x = 0; x < info.cols; x++)
                s.samples.insert(s.samples.end(), {px[y][x].r, px[y][x].g, px[y][x].b});
    }
    fclose(f);
    img_release_all();
    img_set_worker_count(0);
    return s.samples;
}

TEST_F(JpegStream, RowsAreThePixelsOnOneThreadAndTwo) {
    for (const std::string& form : forms) {
        std::string file = read_file(dir + "/" + form + ".jpg");
        bool unused = true;
        std::vector<uint32_t> want = decode(file, false, 1, &unused);
        for (int workers : {1, 2}) {
            bool in_order = false;
            EXPECT_TRUE(decode(file, false, workers, &unused) == want)
                << form << ", " << workers << " thread(s), input_read_pixels";
            EXPECT_TRUE(decode(file, true, workers, &in_order) == want)
                << form << ", " << workers << " thread(s), streamed";
            EXPECT_TRUE(in_order) << form << ", " << workers << " thread(s)";
        }
    }
}

TEST_F(JpegStream, ConversionsGiveTheBytesOfTheDecodedPixels) {
    // -24bit and the default road stream; the others read the whole picture.
    const std::vector<std::vector<std::string>> option_sets = {
        {}, {"-24bit"}, {"-24bit", "-xpos", "5"}, {"-colors", "16"}, {"-8bit"}, {"-packed"}};
    for (const std::string& form : forms) {
        std::string jpeg = dir + "/" + form + ".jpg", ppm = dir + "/" + form + ".ppm";
        for (const std::vector<std::string>& options : option_sets) {
            std::string what = form;
            for (const std::string& o : options) what += " " + o;
            std::vector<std::string> from_ppm = options, from_jpeg = options;
            from_ppm.push_back(ppm);
            from_jpeg.push_back(jpeg);
            RunResult want = run_pcxenc(from_ppm);
            ASSERT_EQ(want.status, 0) << what << ": " << want.err;
            // Two workers where the machine has two CPUs; one under taskset.
            std::vector<std::string> one = {"taskset", "-c", "0", PCXENC_BINARY};
            one.insert(one.end(), from_jpeg.begin(), from_jpeg.end());
            for (const RunResult& got : {run_pcxenc(from_jpeg), run_program(one)}) {
                EXPECT_EQ(got.status, 0) << what << ": " << got.err;
                EXPECT_TRUE(got.out == want.out) << what << ": the bytes differ";
                EXPECT_EQ(got.err, want.err) << what;
            }
        }
    }
}

} // namespace
