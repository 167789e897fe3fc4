#!/usr/bin/env bash
# What `cmake --install` puts in place: the helper in bin, a desktop entry that
# desktop-file-validate accepts and that names that program and the icon, the icon as an
# SVG in the hicolor theme, and the copyright and changelog Debian asks of a package: the
# copyright in the machine-readable format, the changelog compressed by gzip -9n with the
# program's own version on top.
set -euo pipefail
: "${ZEZ_BIN:?ZEZ_BIN names the build folder}"
command -v desktop-file-validate >/dev/null || { echo "install layout: skipped, no desktop-file-validate"; exit 0; }
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cmake --install "$ZEZ_BIN" --prefix "$prefix" >"$prefix/install.log" 2>&1 || { cat "$prefix/install.log"; fail "install"; }
entry=$prefix/share/applications/app.zezudazudo.Helper.desktop
icon=$prefix/share/icons/hicolor/scalable/apps/app.zezudazudo.Helper.svg
[ -x "$prefix/bin/zezudazudo-helper" ] || fail "no helper in bin"
[ -f "$entry" ] || fail "no desktop entry"
desktop-file-validate "$entry" || fail "the desktop entry does not validate"
grep -qx "Exec=zezudazudo-helper" "$entry" || fail "the entry does not start the installed program"
grep -qx "Icon=app.zezudazudo.Helper" "$entry" || fail "the entry does not name the icon"
grep -q "<svg" "$icon" || fail "the icon is not an SVG"

doc=$prefix/share/doc/zezudazudo-helper
head -n 1 "$doc/copyright" | grep -qx "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "the copyright is not in the machine-readable format"
grep -qx "Files: \*" "$doc/copyright" || fail "the copyright has no paragraph for every file"
gzip -t "$doc/changelog.gz" || fail "changelog.gz is not gzip"
# Byte 3 holds the flags (no name stored), bytes 4-7 the time (none), byte 8 the level (best).
header=$(od -An -tx1 -N9 "$doc/changelog.gz" | tr -d ' \n')
[ "${header:6:10}" = 0000000000 ] || fail "changelog.gz keeps a name or a time: $header"
[ "${header:16:2}" = 02 ] || fail "changelog.gz is not compressed at the highest level: $header"
# The build's own program: installed, a build of shared libraries finds none of its own.
version=$("$ZEZ_BIN/src/helper/zezudazudo-helper" --version | awk '{ print $2 }')
zcat "$doc/changelog.gz" | head -n 1 | grep -q "^zezudazudo-helper ($version) " \
  || fail "the changelog's first entry is not version $version: $(zcat "$doc/changelog.gz" | head -n 1)"
echo "install layout: passed"
