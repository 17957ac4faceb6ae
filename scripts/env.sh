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
# JOBS: how many compilers may run at once (default: the number of cores). Below 4, colcon builds
# one package at a time with make -jJOBS; from 4 on, two packages side by side with half of JOBS
# each (rounded down), so that the total stays within JOBS: most of the workspace is one chain of
# packages, where make's jobs count most.
JOBS="${JOBS:-$(nproc)}"
if ! [[ "${JOBS}" =~ ^[1-9][0-9]*$ ]]; then
  echo "JOBS must be a positive number, not \"${JOBS}\"" >&2
  exit 2
fi
COLCON_WORKERS=$(( JOBS >= 4 ? 2 : 1 ))
MAKE_JOBS=$(( JOBS / COLCON_WORKERS ))
export JOBS COLCON_WORKERS MAKE_JOBS
# SANITIZE=address (with UndefinedBehaviorSanitizer, and its float-to-integer overflow check,
# which GCC leaves out of "undefined") or thread: the workspace is built with that sanitizer into
# build trees of its own, beside the plain build/ and install/.
SANITIZE="${SANITIZE:-}"
case "${SANITIZE}" in
  "")
    BUILD_BASE=build INSTALL_BASE=install
    SANITIZER_FLAGS=""
    ;;
  address)
    BUILD_BASE=build-asan INSTALL_BASE=install-asan
    SANITIZER_FLAGS="-fsanitize=address,undefined,float-cast-overflow"
    SANITIZER_FLAGS+=" -fno-sanitize-recover=undefined,float-cast-overflow -fno-omit-frame-pointer"
    ;;
  thread)
    BUILD_BASE=build-tsan INSTALL_BASE=install-tsan
    SANITIZER_FLAGS="-fsanitize=thread -fno-omit-frame-pointer"
    ;;
  *)
    echo "SANITIZE must be address or thread, not \"${SANITIZE}\"" >&2
    exit 2
    ;;
esac
export SANITIZE BUILD_BASE INSTALL_BASE SANITIZER_FLAGS
