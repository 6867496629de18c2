#!/usr/bin/env bash
# Installs, on Debian or Ubuntu, what building and testing needs and the
# machine lacks: g++, CMake, GoogleTest, ffmpeg for the decode test, GNU
# time for the memory checks, and the aarch64 cross compiler and qemu-user
# for the aarch64 test run, lintian for the package check. With --fuzz also clang and its libFuzzer
# runtime, for scripts/fuzz.sh. Without root (and without sudo) it prints the
# apt-get command to run instead.
set -euo pipefail
fuzz=false
[ "${1:-}" = --fuzz ] && fuzz=true

updated=false
install() {
  [ "$#" -gt 0 ] || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
      echo "missing: $*; install them with: apt-get install $*"
      exit 1
    fi
    sudo=(sudo)
  fi
  $updated || "${sudo[@]}" apt-get update
  updated=true
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "$@"
}

need=()
command -v g++ > /dev/null || need+=(g++)
command -v cmake > /dev/null || need+=(cmake)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ffmpeg > /dev/null || need+=(ffmpeg)
[ -x /usr/bin/time ] || need+=(time)
command -v aarch64-linux-gnu-g++ > /dev/null || need+=(g++-aarch64-linux-gnu)
command -v qemu-aarch64 > /dev/null || need+=(qemu-user)
command -v lintian > /dev/null || need+=(lintian)
if $fuzz && ! command -v clang++ > /dev/null; then need+=(clang); fi
install "${need[@]}"

# The libFuzzer runtime comes in a package named after clang's major version.
if $fuzz && ! compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' > /dev/null; then
  version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  install "libclang-rt-$version-dev"
fi
