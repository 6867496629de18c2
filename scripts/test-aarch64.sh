#!/usr/bin/env bash
# Cross-builds the project for aarch64 and runs its unit tests and its
# end-to-end tests under qemu-user, with warnings as errors. Timings under
# an emulator mean nothing, so the large-input tests (which check memory
# figures) and the package test are left out; correctness is the point.
# Exits 0 with a note when the cross compiler or qemu is missing
# (scripts/install-deps.sh installs them).
#   scripts/test-aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
for tool in aarch64-linux-gnu-g++ qemu-aarch64; do
  command -v "$tool" > /dev/null || { echo "== aarch64 tests skipped: $tool not found"; exit 0; }
done
echo "== aarch64 cross-build, tests under qemu-aarch64"
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON > /dev/null
# The static link warns that GoogleTest's result streaming calls
# getaddrinfo, which a static program could only resolve with the glibc it
# was linked against; the tests never stream, so the warning is left out.
status=0
cmake --build build-aarch64 -j "$(nproc)" > build-aarch64/build.log 2>&1 || status=$?
grep -v -e "in function \`testing::internal::StreamingListener::SocketWriter::MakeConnection()'" \
        -e "warning: Using 'getaddrinfo' in statically linked applications" build-aarch64/build.log || true
[ "$status" -eq 0 ] || exit "$status"
ctest --test-dir build-aarch64 --output-on-failure -j "$(nproc)" -LE large -E '^package$'
