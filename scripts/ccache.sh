# The compiler cache that every checkout of this machine shares; sourced by the build scripts.
# ZEZ_CCACHE_DIR moves it; ZEZ_CCACHE=0 builds without it.
# Paths count from the checkout's own root and the working folder is not hashed, so that a
# clean clone of a commit in another folder reuses what a build of the same commit compiled
# here: our unity files and the tests' compiled-in paths read the same in every checkout, so
# ccache's direct lookup serves them without preprocessing.

zez_ccache_dir=${ZEZ_CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zezudazudo/ccache}
# One commit's five configurations take about 200 MB of cache; the cap holds several
# commits, so that a developer's branches and CI's clone of one of them all find their units,
# and bounds what the cache takes of a disk that the build trees also need.
zez_ccache_max_mb=2048

# CMake's compiler launcher for a source tree whose root is $1; empty without the cache.
zez_ccache_launcher() {
  [ "${ZEZ_CCACHE:-1}" != 0 ] && command -v ccache >/dev/null || return 0
  echo "env;CCACHE_DIR=$zez_ccache_dir;CCACHE_MAXSIZE=${zez_ccache_max_mb}Mi;CCACHE_BASEDIR=$1;CCACHE_NOHASHDIR=1;ccache"
}
