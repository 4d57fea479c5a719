#!/usr/bin/env bash
# Installs missing test tools with apt-get, builds, and runs every test:
# the suite on the release build (valgrind included), again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and then each fuzz
# target for a bounded time (PCXENC_FUZZ_SECONDS, default 60).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

packages=(cmake ninja-build g++ libpng-dev libjpeg62-turbo-dev libgif-dev libisal-dev libtiff-dev
  libwebp-dev zlib1g-dev
  libgtest-dev valgrind clang libclang-rt-14-dev groff-base man-db
  graphicsmagick imagemagick python3-pil
  # tiffcp writes the tiled and fax TIFF fixtures of tests/tools/input_fixtures.py
  libtiff-tools
  # the ffmpeg program writes the round trips of tests/decoders/compat.py
  ffmpeg
  # decoders for tests/decoders (see docs/compatibility.md)
  pkg-config libavformat-dev libavcodec-dev libswscale-dev qtbase5-dev kimageformat-plugins
  libfreeimage-dev libsdl2-image-dev libdevil-dev)
source scripts/install_missing.sh
install_missing "${packages[@]}"

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() { # build-dir, extra cmake arguments...
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DPCXENC_WERROR=ON "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure
}

echo "== release build" >&2
run_suite build/test -DCMAKE_BUILD_TYPE=Release

echo "== portable run-length encoder (no SSE2 path): encoder and golden tests" >&2
cmake -S . -B build/portable -G Ninja -DPCXENC_WERROR=ON -DCMAKE_BUILD_TYPE=Release -DPCXENC_PORTABLE_RLE=ON
cmake --build build/portable -j "$jobs" --target pcxenc pcxenc_tests
ctest --test-dir build/portable -j "$jobs" --output-on-failure -R '^(PcxRow|PcxHeader|PcxOutput|Golden|ManyImages)'

echo "== sanitizer build (address, undefined)" >&2
# Huge allocations in the tests must fail as a null result, the way malloc
# does, rather than as a sanitizer report.
# A sanitizer report exits with its own status, never the 1 of a refused
# input, so that the tests tell the two apart.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:exitcode=86
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPCXENC_SANITIZE=address,undefined

echo "== thread sanitizer build (clang): the threaded encoder and reduction" >&2
# Only the tests that run more than one thread: the rest of the suite is
# single-threaded and already ran twice.
CXX=clang++ cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCXENC_WERROR=ON \
  -DPCXENC_SANITIZE=thread
cmake --build build/tsan -j "$jobs" --target pcxenc pcxenc_tests
TSAN_OPTIONS=halt_on_error=1:exitcode=88 build/tsan/tests/pcxenc_tests \
  --gtest_filter='*Thread*:*Reduc*:*Map*'

echo "== fuzzing, ${PCXENC_FUZZ_SECONDS:-60} s a target (clang, libFuzzer, address, undefined)" >&2
fuzz=build/fuzz
CXX=clang++ cmake -S . -B "$fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPCXENC_WERROR=ON \
  -DPCXENC_FUZZ=ON -DPCXENC_SANITIZE=address,undefined
cmake --build "$fuzz" -j "$jobs" --target fuzz_pixmap fuzz_convert fuzz_reduce fuzz_palette fuzz_png
# fuzz_reduce reads fuzz_convert's corpus (see tests/fuzz/fuzz_convert.cpp).
for target in pixmap convert reduce palette png; do
  corpus="tests/fuzz/corpus/$target"
  [ "$target" = reduce ] && corpus=tests/fuzz/corpus/convert
  # New inputs go to a scratch folder; the committed corpus stays as it is.
  scratch="$fuzz/corpus-$target"
  mkdir -p "$scratch"
  "$fuzz/tests/fuzz_$target" -max_total_time="${PCXENC_FUZZ_SECONDS:-60}" -close_fd_mask=2 \
    -print_final_stats=1 -artifact_prefix="$fuzz/crash-$target-" \
    "$scratch" "$corpus"
done
echo "test.sh: all passed" >&2
