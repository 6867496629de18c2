#!/usr/bin/env bash
# Installs the build with cmake --install under a scratch prefix, builds the
# Debian package with CPack and lists it, unpacks it and runs the programs
# from it, and renders both man pages without a warning. Exits 77 (skipped)
# without dpkg-deb.
#   tests/package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
command -v dpkg-deb > /dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"

run cmake --install "$build" --prefix "$work/prefix"
expect_true "cmake --install succeeds" test "$status" -eq 0
for file in bin/naltoggle bin/picrepeat share/man/man1/naltoggle.1 share/man/man1/picrepeat.1; do
  expect_true "installed $file" test -s "prefix/$file"
done

run cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package"
expect_true "cpack succeeds" test "$status" -eq 0
deb=$(ls package/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for file in ./usr/bin/naltoggle ./usr/bin/picrepeat ./usr/share/man/man1/naltoggle.1 ./usr/share/man/man1/picrepeat.1; do
  expect_true "package holds $file" grep -qx "$file" <<< "$contents"
done
dpkg-deb -x "$deb" root
run env PATH="$work/root/usr/bin" naltoggle
expect "packaged naltoggle runs from PATH" 1 "usage: naltoggle input output mode"
run env PATH="$work/root/usr/bin" picrepeat
expect "packaged picrepeat runs from PATH" 1 "usage: picrepeat input output width height frm dup"

if command -v groff > /dev/null; then
  for page in naltoggle picrepeat; do
    run groff -man -Tutf8 -ww "root/usr/share/man/man1/$page.1"
    expect_true "man page $page renders" test "$status" -eq 0 -a -n "$out"
    expect_true "man page $page renders without warnings" test -z "$err"
    for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" EXAMPLES; do
      expect_true "man page $page has $heading" grep -q "^$heading" <<< "$(sed 's/.\x08//g' <<< "$out")"
    done
  done
fi

finish
