// Command-line option parsing on top of the C library's getopt_long_only.
#include "imagelib.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

// A table longer than this is a programming error, not a user error.
static const int OPTIONS_MAX = 64;

// getopt's return value for an argument that is not an option (optstring
// starting with '-'); a long option reports its table position above this.
static const int NON_OPTION = 1;
static const int LONG_OPTION_BASE = 256;

// The text of an option argument without its leading hyphens and any
// "=value", for messages.
static void option_name(const char* arg, char* out, size_t size) {
    while (*arg == '-') arg++;
    size_t n = strcspn(arg, "=");
    if (n >= size) n = size - 1;
    memcpy(out, arg, n);
    out[n] = '\0';
}

// Explains why getopt refused argv[at]: no option matches, or several do.
[[noreturn]] static void refuse_option(const char* arg, const OptionDescriptor* table) {
    char name[64];
    option_name(arg, name, sizeof name);
    size_t len = strlen(name);
    int matches = 0;
    for (const OptionDescriptor* d = table; d->kind != OPT_END; d++)
        if (strncmp(d->long_name, name, len) == 0) matches++;
    if (matches > 1) img_error("option '%s' is ambiguous; try -help", arg);
    img_error("unrecognized option '%s'; try -help", arg);
}

static int32_t parse_int_value(const OptionDescriptor* d, const char* text) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text || *end != '\0')
        img_error("option -%s needs an integer value, not '%s'", d->long_name, text);
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        img_error("value '%s' of option -%s is outside the 32-bit integer range", text,
                  d->long_name);
    return static_cast<int32_t>(v);
}

void img_parse_options(int* argc, char** argv, const OptionSettings* settings, unsigned flags) {
    const OptionDescriptor* table = settings->options;
    if (settings->short_allowed || settings->allow_negative_numbers || flags != 0)
        img_error("internal error: unsupported option parser settings");

    static struct option longopts[OPTIONS_MAX + 1];
    int n = 0;
    for (const OptionDescriptor* d = table; d->kind != OPT_END; d++, n++) {
        if (n == OPTIONS_MAX || (d->kind != OPT_FLAG && d->kind != OPT_INT) || d->short_name)
            img_error("internal error: bad option table");
        longopts[n].name = d->long_name;
        longopts[n].has_arg = d->kind == OPT_INT ? required_argument : no_argument;
        longopts[n].flag = nullptr;
        longopts[n].val = LONG_OPTION_BASE + n;
        if (d->kind == OPT_FLAG) *d->specified_target = 0;
    }
    longopts[n] = {nullptr, 0, nullptr, 0};

    // '-' first: non-options come back in order as NON_OPTION, whatever
    // POSIXLY_CORRECT says; ':' next: a missing value is reported as ':'.
    // No letters follow, so there are no single-letter options.
    static const char OPTSTRING[] = "-:";
    int kept = 1;
    optind = 0; // 0 makes glibc start afresh, also on a second call
    opterr = 0;
    for (;;) {
        int c = getopt_long_only(*argc, argv, OPTSTRING, longopts, nullptr);
        if (c == -1) break;
        if (c == NON_OPTION) {
            argv[kept++] = optarg;
        } else if (c == ':') {
            img_error("option '%s' needs a value", argv[optind - 1]);
        } else if (c >= LONG_OPTION_BASE && c < LONG_OPTION_BASE + n) {
            const OptionDescriptor* d = &table[c - LONG_OPTION_BASE];
            if (d->kind == OPT_FLAG)
                *d->specified_target = 1;
            else
                *d->value_target = parse_int_value(d, optarg);
        } else if (optopt >= LONG_OPTION_BASE && optopt < LONG_OPTION_BASE + n) {
            img_error("option -%s takes no value", table[optopt - LONG_OPTION_BASE].long_name);
        } else {
            // getopt has already stepped past the offending argument.
            refuse_option(argv[optind - 1], table);
        }
    }
    // Whatever follows "--" is kept as it stands.
    for (int i = optind; i < *argc; i++) argv[kept++] = argv[i];
    argv[kept] = nullptr;
    *argc = kept;
}
