#!/usr/bin/env bash
# Installs missing test tools with apt-get, builds, and runs every test:
# the suite on the release build, then again under AddressSanitizer and
# UndefinedBehaviorSanitizer.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$here"

packages=(cmake ninja-build g++ libgtest-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "test.sh: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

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

echo "== sanitizer build (address, undefined)" >&2
# Huge allocations in the tests must fail as a null result, the way malloc
# does, rather than as a sanitizer report.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPCXENC_SANITIZE=address,undefined
