// Start-up, notices and fatal errors.
#include "imagelib.h"
#include "program_text.h"
#include "testing.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Every line on standard error starts with this, so that a message from a
// pipeline says which program it came from.
static const char MESSAGE_PREFIX[] = "pcxenc: ";

static bool quiet = false;

#ifdef PCXENC_TEST_HOOKS
static void (*fatal_hook)(void) = nullptr;

void img_set_fatal_hook(void (*hook)(void)) { fatal_hook = hook; }
#endif

static void print_message(const char* format, va_list args) {
    fputs(MESSAGE_PREFIX, stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

// Matches "-name" or "--name" exactly.
static bool is_library_option(const char* arg, const char* name) {
    if (arg[0] != '-') return false;
    const char* p = arg[1] == '-' ? arg + 2 : arg + 1;
    return strcmp(p, name) == 0;
}

static void print_and_exit(const char* text) {
    fputs(text, stdout);
    if (fflush(stdout) != 0 || ferror(stdout)) exit(1);
    exit(0);
}

void img_init(int* argc, char** argv) {
    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; i++) {
        const char* arg = argv[i];
        if (!options_ended) {
            if (strcmp(arg, "--") == 0) {
                options_ended = true;
            } else if (is_library_option(arg, "quiet")) {
                quiet = true;
                continue;
            } else if (is_library_option(arg, "version")) {
                fputs(img_program_version, stdout);
                print_and_exit("\n");
            } else if (is_library_option(arg, "help") || is_library_option(arg, "h")) {
                print_and_exit(img_program_usage);
            }
        }
        argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    *argc = kept;
}

void img_message(const char* format, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, format);
    print_message(format, args);
    va_end(args);
}

void img_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message(format, args);
    va_end(args);
#ifdef PCXENC_TEST_HOOKS
    if (fatal_hook) fatal_hook();
#endif
    exit(1);
}
