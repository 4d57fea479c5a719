// Runs a fuzz target over files and folders of inputs, without libFuzzer:
// the corpus becomes a regression test under any compiler.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Returns 1 only when the file can't be opened; a failed check in the target aborts the whole
// process instead of being counted.
static int run_file(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) {
        perror(path.c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    // An empty file still reaches the target, with size 0 and a data pointer that may be null.
    LLVMFuzzerTestOneInput(data.data(), data.size());
    return 0;
}

int main(int argc, char** argv) {
    int failures = 0, files = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0) {
            perror(argv[i]);
            return 1;
        }
        if (!S_ISDIR(st.st_mode)) {
            failures += run_file(argv[i]);
            files++;
            continue;
        }
        DIR* dir = opendir(argv[i]);
        while (dirent* e = readdir(dir)) {
            // Skips "." and ".." along with hidden files; subfolders are not descended into.
            if (e->d_name[0] == '.') continue;
            failures += run_file(std::string(argv[i]) + "/" + e->d_name);
            files++;
        }
        closedir(dir);
    }
    fprintf(stdout, "replayed %d inputs\n", files);
    // Replaying nothing counts as failure too, so an empty corpus folder can't pass the test.
    return failures || files == 0 ? 1 : 0;
}
