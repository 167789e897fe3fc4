#!/usr/bin/env bash
# What `cmake --install` puts in place: the helper in bin, a desktop entry that
# desktop-file-validate accepts and that names that program and the icon, and the icon as
# an SVG in the hicolor theme.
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
echo "install layout: passed"
