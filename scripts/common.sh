# Shared by the README's two commands: install what is missing, configure and build.
# Sourced, not run. Sets ROOT, BUILD_DIR, ASAN_DIR, TSAN_DIR and FUZZ_DIR.

set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=${PINDREL_BUILD_DIR:-$ROOT/build}
ASAN_DIR=${PINDREL_ASAN_DIR:-$ROOT/build-asan}
TSAN_DIR=${PINDREL_TSAN_DIR:-$ROOT/build-tsan}
FUZZ_DIR=${PINDREL_FUZZ_DIR:-$ROOT/build-fuzz}
JOBS=$(nproc 2>/dev/null || echo 4)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "Installing the missing Debian packages needs root: run this as root, or install sudo" >&2
    return 1
  fi
}

wanted_packages() {
  sed -e 's/#.*//' -e 's/[[:space:]]//g' "$ROOT/scripts/debian-packages.txt" | grep -v '^$'
}

install_missing_packages() {
  local missing=()
  local pkg
  for pkg in $(wanted_packages); do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  if [ ${#missing[@]} -eq 0 ]; then
    return 0
  fi
  echo "Installing: ${missing[*]}"
  # Passed through env: sudo drops the caller's environment, and debconf would otherwise ask.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 \
    install -y --no-install-recommends "${missing[@]}"
}

configure_and_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

# Whether clang can build a libFuzzer harness here (clang and its runtime libraries installed).
clang_fuzzer_available() {
  command -v clang++ >/dev/null 2>&1 || return 1
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined -o /dev/null - >/dev/null 2>&1
}
