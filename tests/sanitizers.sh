#!/usr/bin/env bash
# Sanitizer builds, run by `./dev test` with the checkout as $1 and ENV_KIND set,
# and the steps to take after it (every step when none is named).
# Each step is one function: it configures its own build folder once, builds
# it and runs its suites.
set -euo pipefail

SRC=$1
BUILD_ROOT=$SRC/build

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

build_config() {  # name cmake-args...
  local dir=$BUILD_ROOT/$ENV_KIND-$1
  shift
  if [[ ! -f $dir/CMakeCache.txt ]]; then
    cmake -S "$SRC" -B "$dir" -G Ninja "$@" >/dev/null
  fi
  cmake --build "$dir" -j2
}

# The core runtime alone (no Python), its GoogleTest suites under
# ThreadSanitizer; the stress tests scale themselves down in this build.
core_thread_sanitizer() {
  say "core suites under ThreadSanitizer"
  build_config tsan -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZER=thread \
    -DVELMORA_BUILD_MODULE=OFF -DVELMORA_BUILD_BENCH=OFF
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
    ctest --test-dir "$BUILD_ROOT/$ENV_KIND-tsan" --output-on-failure -j2
}

# The extension under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the Python suites run by the distribution's python3.14 with both runtimes
# preloaded (inherited by the child interpreters the suites start). The
# interpreter allocates through malloc so ASan sees every object, and leak
# detection stays on: the interpreter reports no leaks of its own, and state
# abandoned on purpose is kept reachable by the module.
module_address_sanitizer() {
  say "Python suites under AddressSanitizer and UndefinedBehaviorSanitizer"
  build_config asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SANITIZER=address \
    -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DPython_EXECUTABLE="$(command -v python3.14)"
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)" \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1 ${ASAN_OPTIONS:-}" \
  LSAN_OPTIONS="suppressions=$SRC/tests/lsan-suppressions.txt ${LSAN_OPTIONS:-}" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1 ${UBSAN_OPTIONS:-}" \
  PYTHONMALLOC=malloc PYTHONPATH="$SRC/python:$BUILD_ROOT/$ENV_KIND-asan/python" \
    python3.14 -m pytest -q -p no:cacheprovider "$SRC/tests/python"
}

# The extension built against the debug interpreter's headers (python3.14d),
# with Py_DEBUG defined (CMakeLists.txt), and the Python suites run by that
# interpreter, python3.14-dbg, whose child interpreters are debug ones too: the
# C API's inline functions assert their arguments (reference counts, tuple and
# list bounds, an attached thread state where one is required), the
# interpreter checks its own invariants and counts every reference
# (test_refcounts.py), and memory goes through its debug allocator, which
# catches a write past an object or a release of freed memory.
module_debug_interpreter() {
  say "Python suites under the debug interpreter (python3.14-dbg)"
  build_config dbg -DCMAKE_BUILD_TYPE=Debug -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
    -DPython_EXECUTABLE="$(command -v python3.14-dbg)"
  PYTHONPATH="$SRC/python:$BUILD_ROOT/$ENV_KIND-dbg/python" \
    python3.14-dbg -m pytest -q -p no:cacheprovider "$SRC/tests/python"
}

STEPS=(core_thread_sanitizer module_address_sanitizer module_debug_interpreter)
for step in "${@:2}"; do
  [[ " ${STEPS[*]} " == *" $step "* ]] || { echo "sanitizers.sh: no step '$step' (steps: ${STEPS[*]})" >&2; exit 2; }
done
[[ $# -gt 1 ]] && STEPS=("${@:2}")
for step in "${STEPS[@]}"; do "$step"; done
