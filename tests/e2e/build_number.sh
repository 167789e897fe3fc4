#!/usr/bin/env bash
# The helper's build number as the build finds it: the cache value when one is set, the
# number of commits of the source's own git checkout, and 0 for a source that is not one, is
# a folder inside another checkout, or is a shallow clone, whose counts would mislead; the
# files it writes are left untouched while the number stays, so that a build without a new
# commit compiles nothing again.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t GIT_CONFIG_GLOBAL=/dev/null

# number SOURCE [BUILD]: the number written for SOURCE.
number() {
  cmake "-DBUILD=${2:-}" "-DSOURCE_DIR=$1" "-DOUTPUT=$work/build.cpp" "-DTEXT=$work/build.txt" \
    -P "$top/cmake/BuildNumber.cmake" || fail "the script failed for $1"
  grep -q "kHelperBuild = \"$(cat "$work/build.txt")\";" "$work/build.cpp" \
    || fail "the source and the text disagree: $(cat "$work/build.cpp") / $(cat "$work/build.txt")"
  cat "$work/build.txt"
}
expect() {
  [ "$2" = "$3" ] || fail "$1: $2, not $3"
}

git init -q "$work/repo"
for i in 1 2 3; do git -C "$work/repo" commit -q --allow-empty -m "commit $i"; done
mkdir "$work/repo/inside" "$work/plain"
git clone -q --depth 1 "file://$work/repo" "$work/shallow"

expect "a checkout" "$(number "$work/repo")" 3
expect "a checkout with a build number set" "$(number "$work/repo" 27)" 27
expect "a folder inside a checkout" "$(number "$work/repo/inside")" 0
expect "a shallow clone" "$(number "$work/shallow")" 0
expect "a folder" "$(number "$work/plain")" 0

number "$work/repo" >/dev/null
touch -d @1000000000 "$work/build.cpp" "$work/build.txt"
number "$work/repo" >/dev/null
[ "$(stat -c %Y "$work/build.cpp" "$work/build.txt" | sort -u)" = 1000000000 ] || fail "an unchanged number was written again"
git -C "$work/repo" commit -q --allow-empty -m "commit 4"
expect "a new commit" "$(number "$work/repo")" 4
[ "$(stat -c %Y "$work/build.cpp")" != 1000000000 ] || fail "a new number was not written"
echo "build number: passed"
