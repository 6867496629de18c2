#!/usr/bin/env bash
# Installs, on Debian or Ubuntu, what building and testing needs and the
# machine lacks: g++, CMake, GoogleTest, ffmpeg for the decode test and GNU
# time for the memory checks.
# Without root it prints the apt-get command to run instead.
set -euo pipefail
need=()
command -v g++ > /dev/null || need+=(g++)
command -v cmake > /dev/null || need+=(cmake)
[ -e /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
command -v ffmpeg > /dev/null || need+=(ffmpeg)
[ -x /usr/bin/time ] || need+=(time)
[ "${#need[@]}" -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo > /dev/null; then
    sudo apt-get update && sudo apt-get install -y "${need[@]}"
    exit
  fi
  echo "missing: ${need[*]}; install them with: apt-get install ${need[*]}"
  exit 1
fi
apt-get update
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}"
