# Sourced by the other scripts: Debian's interpreter and tools come first, so colcon and the
# rosidl generators find Debian's Python modules whatever python3 is first on the caller's PATH.
export PATH="/usr/bin:/bin:/usr/sbin:/sbin:${PATH}"
WS_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WS_ROOT
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_BASEDIR="${WS_ROOT}"
  CCACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
else
  CCACHE_ARGS=()
fi
# colcon runs packages side by side; each package's make gets part of the cores.
JOBS="${JOBS:-$(nproc)}"
MAKE_JOBS=$(( JOBS > 3 ? (JOBS + 1) / 2 : 2 ))
export JOBS MAKE_JOBS
