#!/usr/bin/env bash
# The test suites of code that uses thread pools, as their packages ship them,
# run with velmora.Executor plugged in (velmora_dropin.py): CPython's
# thread-pool executor tests, dask's threaded scheduler, and dask.distributed's
# worker-client and worker-executor tests. Run by `./dev test` with the
# checkout as $1; further arguments go to every pytest run (`--executor=standard`
# runs the same suites unchanged, for a comparison).
set -euo pipefail

SRC=$(cd "$1" && pwd)
shift

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# Outside the checkout, so that no project configuration applies to them.
WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmora-dropin.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export PYTHONPATH=$SRC/tests/dropin${PYTHONPATH:+:$PYTHONPATH}

WORKER_EXECUTOR_TESTS="executor or secede or worker_client or nthreads or close or executing or block_event_loop"
SUITES=(
  "CPython's thread-pool executor tests|--pyargs test.test_concurrent_futures -k ThreadPool"
  "dask's threaded scheduler|--pyargs dask.tests.test_threaded dask.tests.test_local"
  "distributed's worker_client|--distributed-fixtures --pyargs distributed.tests.test_worker_client"
  "distributed's worker executors|--distributed-fixtures --pyargs distributed.tests.test_worker"
)

failed=()
for suite in "${SUITES[@]}"; do
  name=${suite%%|*}
  read -ra args <<<"${suite#*|}"
  [[ $name == *"worker executors" ]] && args+=(-k "$WORKER_EXECUTOR_TESTS")
  say "$name"
  start=$SECONDS
  python3.14 -m pytest -q -p no:cacheprovider -p velmora_dropin --timeout=300 -rfEs "${args[@]}" "$@" ||
    failed+=("$name")
  say "$name: $((SECONDS - start)) s"
done
if ((${#failed[@]})); then
  printf 'failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
