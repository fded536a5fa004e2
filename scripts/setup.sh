#!/usr/bin/env bash
# One entry point for a fresh Debian 12 machine (run as root, or with sudo available):
#   scripts/setup.sh run   - install what is missing, build, start Veltra
#   scripts/setup.sh test  - install what is missing, build, run every test; then the sanitizer
#                            stage below (VELTRA_SANITIZERS=0 leaves it out for a quick local run)
#   scripts/setup.sh sanitize - the same tests built with ASan + UBSan, the threaded parts under
#                            TSan, and every fuzz target for VELTRA_FUZZ_SECONDS (default 30) each
#   scripts/setup.sh fuzz [SECONDS]  - build the fuzz targets and run each for SECONDS (default 300)
# The test command builds the sanitizer folders in the background, at the lowest priority, while the
# tests before them run.
# All are idempotent: nothing is installed or rebuilt when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
mode=${1:-run}; shift || true

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

# 1. Debian packages.
mapfile -t wanted < <(grep -vE '^\s*(#|$)' scripts/apt-packages.txt)
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from another distribution of Node.js; Debian's packages only when absent.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "[setup] installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# 2. npm packages (pinned by package-lock.json), reinstalled only when the lock file changed.
if [ -f npm/package-lock.json ]; then
  stamp=npm/node_modules/.lock-stamp
  if [ ! -f "$stamp" ] || ! cmp -s npm/package-lock.json "$stamp"; then
    echo "[setup] installing npm packages"
    (cd npm && npm ci --no-audit --no-fund --loglevel=error)
    cp npm/package-lock.json "$stamp"
  fi
fi

# 3. Build.
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/veltra-ccache}
export CCACHE_BASEDIR=$root
export CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=$(nproc)

# configure DIR [CMAKE ARGS...]: (re)configures DIR with these settings; a second run takes about a
# second and keeps an older build folder in step with the settings here.
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}

# Sanitizer reports stop the run at the first finding and fail it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_stack_use_after_return=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$root/tests/lsan.supp:print_suppressions=0}
[ -x /usr/lib/llvm-19/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer \
  TSAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer

# fuzz SECONDS: runs every fuzz target of build-san for SECONDS, all at once, with fuzz/<name>/ as
# its corpus and dictionary; new inputs go to build-san/fuzz-corpus, a crash is saved in
# build-san/fuzz-artifacts.
fuzz_one() {
  local t=$1 secs=$2 name dict
  name=$(basename "$t" _fuzz)
  mkdir -p "fuzz/$name/corpus" "build-san/fuzz-corpus/$name"
  dict=(); [ -f "fuzz/$name/$name.dict" ] && dict=(-dict="fuzz/$name/$name.dict")
  "$t" "${dict[@]}" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-san/fuzz-artifacts/$name-" \
    "build-san/fuzz-corpus/$name" "fuzz/$name/corpus" >"build-san/fuzz-$name.log" 2>&1
}
run_fuzzers() {
  local secs=$1 t name failed=0 pids=() names=()
  mkdir -p build-san/fuzz-artifacts
  for t in build-san/*_fuzz; do
    [ -x "$t" ] || continue
    name=$(basename "$t" _fuzz)
    echo "[setup] fuzzing $name for ${secs}s"
    fuzz_one "$t" "$secs" & pids+=($!); names+=("$name")
  done
  for i in "${!pids[@]}"; do
    name=${names[$i]}
    if ! wait "${pids[$i]}"; then
      tail -n 60 "build-san/fuzz-$name.log" >&2
      echo "[setup] fuzz target $name failed (inputs in build-san/fuzz-artifacts)" >&2
      failed=1
    else
      echo "[setup] $name: $(grep -E '^stat::number_of_executed_units' "build-san/fuzz-$name.log" || true)"
    fi
  done
  return $failed
}

# The sanitizer builds: ASan + UBSan (with the fuzz targets) and TSan, without optimisation: what
# the sanitizers check does not depend on the optimiser, and -O0 compiles the instrumented code about
# four times faster than -O1. Their unity groups are twice as large as in the normal build: the
# instrumented code of the templates they share is then generated once for twice as many sources,
# which takes a third off the compile time; these folders are not the ones edited and rebuilt.
san_flags=(-DVELTRA_BENCH=OFF "-DVELTRA_OPT_FLAGS=-O0 -g1" -DVELTRA_UNITY_BUDGET=34 -DVELTRA_UNITY_BATCH=12)
san_build() {
  configure build-san -DVELTRA_SANITIZE=address,undefined -DVELTRA_FUZZ=ON "${san_flags[@]}"
  cmake --build build-san -j "$jobs"
}
tsan_build() {
  configure build-tsan -DVELTRA_SANITIZE=thread "${san_flags[@]}"
  cmake --build build-tsan -j "$jobs" --target veltra_threaded_tests
}
# Builds in the background: a build that is not needed yet runs at the lowest priority beside a
# test run, on the part of the two cores the tests leave idle (a quarter: they wait on the programs
# and pages they drive). Its output goes to DIR/build.log; the script stops it when it ends early.
bg_pids=()
trap 'for p in "${bg_pids[@]}"; do kill -- "-$p" 2>/dev/null || true; done' EXIT
bg_build() { # bg_build san|tsan
  mkdir -p "build-$1"
  setsid nice -n 19 "$root/scripts/setup.sh" "$1-build" >"build-$1/build.log" 2>&1 &
  bg_pids+=($!)
  printf -v "bg_$1" %s $!
}
bg_wait() { # bg_wait san|tsan: waits for that build, or runs it now when it was not started
  local var="bg_$1"
  if [ -z "${!var:-}" ]; then "$1_build"; return; fi
  if ! wait "${!var}"; then
    tail -n 80 "build-$1/build.log" >&2
    echo "[setup] the $1 build failed (build-$1/build.log)" >&2
    exit 1
  fi
  printf -v "$var" %s ""
}

# sanitize [CTEST ARGS...]: every test under ASan + UBSan, the threaded parts under TSan, and each
# fuzz target for a short while. The first report stops the run and fails it.
sanitize() {
  bg_wait san
  bg_build tsan
  echo "[setup] tests with AddressSanitizer and UndefinedBehaviorSanitizer"
  # The page unit tests (ui.vitest) do not run the program; they ran in the normal build.
  (cd build-san && ctest --output-on-failure -j "$jobs" --timeout 900 -E '^ui\.vitest$' "$@")
  echo "[setup] threaded parts with ThreadSanitizer"
  bg_wait tsan
  (cd build-tsan && VELTRA_HOME="$root/build-tsan/test-home" ./veltra_threaded_tests --gtest_brief=1)
  run_fuzzers "${VELTRA_FUZZ_SECONDS:-30}"
}

case "$mode" in
  fuzz)
    san_build
    run_fuzzers "${1:-300}"
    exit
    ;;
  sanitize)
    sanitize "$@"
    exit
    ;;
  san-build|tsan-build) # the background builds above
    "${mode%-build}_build"
    exit
    ;;
esac

configure build
cmake --build build -j "$jobs"

# 4. The desktop entry (application menus and launchers find Veltra through it).
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
entry="$apps/com.veltra.app.desktop"
wanted_entry="[Desktop Entry]
Type=Application
Name=Veltra
Comment=Autonomous AI assistant with desktop control
Exec=$root/build/veltra
Icon=$root/build/ui/icon.svg
Terminal=false
Categories=Utility;
StartupWMClass=veltra"
if [ ! -f "$entry" ] || [ "$(cat "$entry")" != "$wanted_entry" ]; then
  mkdir -p "$apps"
  printf '%s\n' "$wanted_entry" > "$entry"
fi

case "$mode" in
  run)
    exec build/veltra "$@"
    ;;
  test)
    if [ "${VELTRA_SANITIZERS:-1}" != 0 ]; then
      echo "[setup] building for the sanitizers in the background (build-san/build.log)"
      bg_build san
    fi
    (cd build && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
    if [ "${VELTRA_SANITIZERS:-1}" != 0 ]; then sanitize "$@"; fi
    ;;
  build) ;;
  *) echo "usage: scripts/setup.sh run|test|build|sanitize|fuzz" >&2; exit 2 ;;
esac
