# Sourced by the bench scripts that need a release build of their own:
# sets `root` (the tree), brings in install_missing, and defines
# bench_build.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/install_missing.sh"

bench_build() { # build-dir, targets...: a release build with the bench tools
  local dir="$1"
  shift
  install_missing cmake ninja-build g++
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPCXENC_BENCH=ON >/dev/null
  cmake --build "$dir" --target "$@" >/dev/null
}
