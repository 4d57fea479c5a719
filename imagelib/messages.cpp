// Start-up, notices and fatal errors.
#include "imagelib.h"
#include "internal.h"
#include "testing.h"

#include <cstdarg>
#include <cstdlib>

// Every line on standard error starts with this, so that a message from a
// pipeline says which program it came from.
static const char MESSAGE_PREFIX[] = "pcxenc: ";

static bool quiet = false;

// What img_error's messages are about, when it is not the input: "-map file".
static const char* error_context = nullptr;

static void (*fatal_hook)(void) = nullptr;
static void (*cleanup_hook)(void) = nullptr;

void img_set_cleanup_hook(void (*hook)(void)) { cleanup_hook = hook; }

void img_set_fatal_hook(void (*hook)(void)) { fatal_hook = hook; }

void img_set_quiet(bool on) { quiet = on; }

static void print_message(const char* context, const char* format, va_list args) {
    fputs(MESSAGE_PREFIX, stderr);
    if (context) fprintf(stderr, "%s: ", context);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
}

void img_init(int* argc, char** argv) {
    (void)argc;
    (void)argv;
    quiet = false;
}

void img_message(const char* format, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, format);
    print_message(nullptr, format, args);
    va_end(args);
}

void img_set_error_context(const char* context) { error_context = context; }

void img_error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_message(error_context, format, args);
    va_end(args);
    // No thread of the library may run on while the process ends or the
    // hook jumps away from the frames it uses.
    lib_prefault_stop();
    if (cleanup_hook) {
        // Once: a hook that fails cannot come back here.
        void (*hook)(void) = cleanup_hook;
        cleanup_hook = nullptr;
        hook();
    }
    if (fatal_hook) fatal_hook();
    exit(1);
}
