#!/usr/bin/env bash
# Installs the build with cmake --install under a scratch prefix, builds the
# Debian package with CPack and lists it, unpacks it and runs the programs
# from it, renders the man pages without a warning, and runs lintian on the
# package where it is installed: any error or warning fails, except the tag
# for the placeholder maintainer address. Exits 77 (skipped) without
# dpkg-deb.
#   tests/package.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
command -v dpkg-deb > /dev/null || { echo "dpkg-deb not found: skipped"; exit 77; }
. "$(dirname "$0")/lib.sh"
cd "$work"

run cmake --install "$build" --prefix "$work/prefix"
expect_true "cmake --install succeeds" test "$status" -eq 0
for file in bin/naltoggle bin/picrepeat bin/nalmark share/man/man1/naltoggle.1.gz share/man/man1/picrepeat.1.gz \
            share/man/man1/nalmark.1.gz \
            share/doc/videotools/copyright share/doc/videotools/changelog.gz; do
  expect_true "installed $file" test -s "prefix/$file"
done

run cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/package"
expect_true "cpack succeeds" test "$status" -eq 0
deb=$(ls package/*.deb)
contents=$(dpkg-deb -c "$deb" | awk '{ print $NF }')
for file in ./usr/bin/naltoggle ./usr/bin/picrepeat ./usr/bin/nalmark ./usr/share/man/man1/naltoggle.1.gz \
            ./usr/share/man/man1/nalmark.1.gz \
            ./usr/share/man/man1/picrepeat.1.gz ./usr/share/doc/videotools/copyright ./usr/share/doc/videotools/changelog.gz; do
  expect_true "package holds $file" grep -qx "$file" <<< "$contents"
done
dpkg-deb -x "$deb" root
run env PATH="$work/root/usr/bin" naltoggle
expect "packaged naltoggle runs from PATH" 1 "usage: naltoggle input output mode"
run env PATH="$work/root/usr/bin" picrepeat
expect "packaged picrepeat runs from PATH" 1 "usage: picrepeat input output width height frm dup"
run env PATH="$work/root/usr/bin" nalmark --version
expect_true "packaged nalmark runs from PATH" test "$status" -eq 0 -a "${out%% *}" = nalmark

if command -v groff > /dev/null; then
  for page in naltoggle picrepeat nalmark; do
    run sh -c "gzip -dc 'root/usr/share/man/man1/$page.1.gz' | groff -man -Tutf8 -ww"
    expect_true "man page $page renders" test "$status" -eq 0 -a -n "$out"
    expect_true "man page $page renders without warnings" test -z "$err"
    for heading in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS EXAMPLES; do
      expect_true "man page $page has $heading" grep -q "^$heading" <<< "$(sed 's/.\x08//g' <<< "$out")"
    done
  done
fi

# The Debian policy checks. The default maintainer address is a placeholder
# that a packager replaces (-DVIDEOTOOLS_MAINTAINER=...), so its tag alone
# is let through.
if command -v lintian > /dev/null; then
  run lintian --tag-display-limit 0 "$deb"
  problems=$(grep -E '^[EW]: ' <<< "$out" | grep -v ' bogus-mail-host ' || true)
  expect_true "lintian finds no error or warning: $problems" test -z "$problems"
fi

finish
