#!/usr/bin/env bash
# Installs, on Debian or Ubuntu, what a command of this project needs and the
# machine lacks:
#   scripts/install-deps.sh          the test suite: g++, CMake, GoogleTest,
#                                    ffmpeg for the decode tests, libopenh264
#                                    for the layered streams, GNU time for
#                                    the memory checks, bc, perl and
#                                    script(1) for the end-to-end tests,
#                                    mkvtoolnix for the container round
#                                    trips,
#                                    the aarch64 cross compiler and
#                                    qemu-user, lintian
#   scripts/install-deps.sh --demo   the demo: g++ and CMake (it uses ffprobe
#                                    when it is there, and needs nothing else)
#   scripts/install-deps.sh --fuzz   the test suite, and clang with its
#                                    libFuzzer runtime for scripts/fuzz.sh
# As root it runs apt-get, otherwise sudo apt-get; with neither, it prints
# the command that installs exactly what is missing, and stops.
set -euo pipefail
what=tests
case ${1:-} in
  --demo) what=demo ;;
  --fuzz) what=fuzz ;;
  "") ;;
  *) echo "usage: $0 [--demo | --fuzz]"; exit 1 ;;
esac

updated=false
install() {
  [ "$#" -gt 0 ] || return 0
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo > /dev/null; then
      echo "missing: $*; install them with:"
      echo "  sudo apt-get install $*"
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
if [ "$what" != demo ]; then
  [ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
  command -v ffmpeg > /dev/null || need+=(ffmpeg)
  [ -e /usr/include/wels/codec_api.h ] || need+=(libopenh264-dev)
  [ -x /usr/bin/time ] || need+=(time)
  command -v aarch64-linux-gnu-g++ > /dev/null || need+=(g++-aarch64-linux-gnu)
  command -v qemu-aarch64 > /dev/null || need+=(qemu-user)
  command -v lintian > /dev/null || need+=(lintian)
  command -v python3 > /dev/null || need+=(python3)
  command -v bc > /dev/null || need+=(bc)
  command -v perl > /dev/null || need+=(perl)
  command -v script > /dev/null || need+=(bsdutils)
  command -v mkvmerge > /dev/null || need+=(mkvtoolnix)
fi
if [ "$what" = fuzz ] && ! command -v clang++ > /dev/null; then need+=(clang); fi
install "${need[@]}"

# The libFuzzer runtime comes in a package named after clang's major version.
if [ "$what" = fuzz ] && ! compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-*.a' > /dev/null; then
  version=$(clang++ --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -n 1)
  install "libclang-rt-$version-dev"
fi
