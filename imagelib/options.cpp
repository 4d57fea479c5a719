// Command-line option parsing: the program's option table and the
// library's own options, in one pass over the arguments.
#include "imagelib.h"
#include "internal.h"
#include "testing.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

// Option names in messages are cut to this length; no real name comes near.
static const size_t NAME_MAX_SHOWN = 64;

// The library's own options, spelled out in full, never abbreviated, so that
// they cannot clash with a prefix of a program option ("-v" stays -verbose).
static ImgRequest library_option(const char* name, size_t len, bool* matched) {
    *matched = true;
    if (len == 5 && strncmp(name, "quiet", 5) == 0) {
        img_set_quiet(true);
        return IMG_REQUEST_CONVERT;
    }
    if (len == 7 && strncmp(name, "version", 7) == 0) return IMG_REQUEST_VERSION;
    if ((len == 4 && strncmp(name, "help", 4) == 0) || (len == 1 && name[0] == 'h'))
        return IMG_REQUEST_HELP;
    *matched = false;
    return IMG_REQUEST_CONVERT;
}

// The table row that `name` (len bytes) names: an exact match, or else the
// one option it is a prefix of. Unknown and ambiguous names are fatal; `arg`
// is the whole argument, for the message.
static const OptionDescriptor* find_option(const OptionDescriptor* table, const char* name,
                                           size_t len, const char* arg) {
    const OptionDescriptor* found = nullptr;
    int matches = 0;
    for (const OptionDescriptor* d = table; d->kind != OPT_END; d++) {
        if (strncmp(d->long_name, name, len) != 0) continue;
        if (d->long_name[len] == '\0') return d;
        found = d;
        matches++;
    }
    if (len == 0 || matches == 0) img_error("unrecognized option '%s'; try -help", arg);
    if (matches > 1) img_error("option '%s' is ambiguous; try -help", arg);
    return found;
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

static void check_table(const OptionDescriptor* table) {
    for (const OptionDescriptor* d = table; d->kind != OPT_END; d++) {
        bool ok =
            d->short_name == 0 && d->long_name && d->long_name[0] &&
            strlen(d->long_name) < NAME_MAX_SHOWN &&
            ((d->kind == OPT_FLAG && d->specified_target) ||
             (d->kind == OPT_INT && d->value_target) || (d->kind == OPT_STRING && d->text_target));
        if (!ok) img_error("internal error: bad option table");
    }
}

ImgRequest img_parse_options(int* argc, char** argv, const OptionSettings* settings,
                             unsigned flags) {
    const OptionDescriptor* table = settings->options;
    if (settings->short_allowed || settings->allow_negative_numbers || flags != 0)
        img_error("internal error: unsupported option parser settings");
    check_table(table);
    for (const OptionDescriptor* d = table; d->kind != OPT_END; d++)
        if (d->specified_target) *d->specified_target = 0;

    int kept = 1;
    bool options_ended = false;
    for (int i = 1; i < *argc; i++) {
        char* arg = argv[i];
        // "-" alone is standard input, and "-5" is an option (that no table
        // has): negative numbers are never plain arguments.
        if (options_ended || arg[0] != '-' || arg[1] == '\0') {
            argv[kept++] = arg;
            continue;
        }
        if (strcmp(arg, "--") == 0) {
            options_ended = true;
            continue;
        }
        const char* name = arg[1] == '-' ? arg + 2 : arg + 1;
        const char* equals = strchr(name, '=');
        size_t len = equals ? static_cast<size_t>(equals - name) : strlen(name);

        bool library = false;
        ImgRequest request = library_option(name, len, &library);
        if (library) {
            if (equals) img_error("option -%.*s takes no value", static_cast<int>(len), name);
            if (request != IMG_REQUEST_CONVERT) return request;
            continue;
        }

        const OptionDescriptor* d = find_option(table, name, len, arg);
        if (d->specified_target) *d->specified_target = 1;
        if (d->kind == OPT_FLAG) {
            if (equals) img_error("option -%s takes no value", d->long_name);
            continue;
        }
        // The value follows "=" or is the next argument, whatever it looks
        // like: "-xpos -5" is a negative position, "-xpos -h" a bad value.
        const char* value;
        if (equals) {
            value = equals + 1;
        } else {
            if (i + 1 >= *argc) img_error("option '%s' needs a value", arg);
            value = argv[++i];
        }
        if (d->kind == OPT_INT)
            *d->value_target = parse_int_value(d, value);
        else
            *d->text_target = value;
    }
    argv[kept] = nullptr;
    *argc = kept;
    return IMG_REQUEST_CONVERT;
}
