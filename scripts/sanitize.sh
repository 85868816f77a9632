#!/usr/bin/env bash
# Memory-safety and undefined-behaviour check: builds torvelgrad with
# AddressSanitizer and UndefinedBehaviorSanitizer against Debian's torch and
# runs the whole test suite under them; fails on any report, in the test
# process or in any process that a test starts, and when a test fails.
#
# The build has a tree and an environment of its own (build/sanitize-torch-*,
# .venv-sanitize, which sees Debian's torch, NumPy and pytest), never mixed
# with the normal build or environments. It needs the Debian set-up first
# (TORCH_SOURCE=debian scripts/setup.sh, run here) for the packages.
#
# The interpreter is not instrumented, so the sanitizer runtimes are preloaded
# into every process of the run (LD_PRELOAD, inherited by the tests'
# subprocesses with the options below). Leak detection is off: the
# interpreter keeps memory alive at exit on purpose, which would read as
# leaks. Reports go to build/sanitize-reports/.
# Arguments go to pytest: bash scripts/sanitize.sh tests/test_compact.py -x
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

TORCH_SOURCE=debian bash scripts/setup.sh >/dev/null

VENV=.venv-sanitize
if [ ! -x "$VENV/bin/python" ]; then
  echo "sanitize: creating $VENV"
  /usr/bin/python3 -m venv --system-site-packages "$VENV"
fi
PY="$ROOT/$VENV/bin/python"
# safetensors as the Debian environment has it (pip asks no index once it is there).
safetensors=$(.venv-debian/bin/python -c 'from importlib.metadata import version; print(version("safetensors"))')
"$PY" -m pip install -q --disable-pip-version-check "safetensors==$safetensors"

SANITIZE="-fsanitize=address,undefined -fno-omit-frame-pointer"
torch_version=$("$PY" -c 'import torch; print(torch.__version__)')
echo "sanitize: building torvelgrad with $SANITIZE against torch $torch_version"
start=$(date +%s)
log="$ROOT/build/pip-install-sanitize.log"
if ! TORVELGRAD_BUILD_DIR="build/sanitize-torch-$torch_version" CFLAGS="$SANITIZE" LDFLAGS="$SANITIZE" \
     "$PY" -m pip install --disable-pip-version-check --no-build-isolation --no-deps . >"$log" 2>&1; then
  awk -f "$ROOT/scripts/build_errors.awk" "$log" | tail -n 40
  echo "sanitize: the build failed; the whole log is $log"
  exit 1
fi
echo "sanitize: build done in $(( $(date +%s) - start )) s"

# The runtimes of the compiler that built the extensions, ASan's first.
runtimes=""
for lib in libasan.so libubsan.so; do
  runtimes+="$(readlink -f "$("${CXX:-c++}" -print-file-name=$lib)") "
done
# Every interpreter of the environment sends UBSan's reports to its log_path.
site=$("$PY" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
cp scripts/ubsan_log_path.py "$site/"
echo "import ubsan_log_path" >"$site/ubsan_log_path.pth"
reports="$ROOT/build/sanitize-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Each process that hits a report writes it to $reports/<tool>.<pid> and
# stops with status 99, which no test expects of a process it runs.
export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=1:halt_on_error=1:exitcode=99:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=99:log_path=$reports/ubsan"

start=$(date +%s)
status=0
# -P: the repo root must not shadow the installed package.
LD_PRELOAD="$runtimes" "$PY" -P -m pytest -q "$@" || status=$?
echo "sanitize: tests done in $(( $(date +%s) - start )) s"
if [ -n "$(ls -A "$reports")" ]; then
  for report in "$reports"/*; do
    echo "=== $report"
    cat "$report"
  done
  echo "sanitize: the sanitizers reported the above"
  exit 1
fi
exit $status
