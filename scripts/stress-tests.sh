#!/usr/bin/env bash
# Runs the whole test suite several times on a busy machine, then once
# pinned to two CPUs, and reports every test that failed even once, with its
# output: the tests that depend on load, timing or the machine they run on.
#
#   scripts/stress-tests.sh [-b BUILD_DIR] [-n RUNS] [-C CPUS] [-j JOBS]
#                           [-l BURNERS] [-c CPUS] [-o OUT_DIR] [-R REGEX]
#                           [-u TIMES] [--no-pinned]
#
#   -b  the built test tree (default build/asan, as `make test` leaves
#       it); the script builds nothing: build the tree first
#   -n  runs under load (default 3)
#   -C  the CPUs of the loaded runs, as taskset takes them ("2-7", "0,2-3");
#       ctest, its tests and the burners run on those alone (default: every
#       CPU this script may use)
#   -j  ctest's jobs in the loaded runs (default twice the loaded runs'
#       CPUs)
#   -l  CPU burners kept running through the loaded runs (default: as many
#       as the loaded runs' CPUs)
#   -c  the CPUs of the pinned run (default 0,1); it runs `ctest -j` with as
#       many jobs as CPUs named, and no burners
#   -o  where logs, JUnit files and the report go (default
#       BUILD_DIR/stress/<date>)
#   -R  only tests matching this regular expression (ctest -R), to try a
#       mend on a few tests before the whole suite
#   -u  run each test up to TIMES times in every run, until it fails
#       (ctest --repeat until-fail), to show a mend holds
#   --no-pinned  skip the pinned run
#
# On a machine shared with others, keep both runs off their CPUs, e.g.
#   scripts/stress-tests.sh -C 2-7 -c 2,3
#
# The burners run at normal priority, not niced: a niced burner yields to
# every test process at once (the scheduler gives nice 19 about 1/70 of a
# nice-0 share), so the tests would see an idle machine. At the same
# priority each test's threads get a fraction of a CPU, as on a CI machine
# that builds or tests something else at the same time, and every wait a
# test makes takes longer than it would on a quiet machine. Other users of
# the machine add their own load; the report records the load average
# before and after each run.
#
# Exit status: 0 when every run passed, 1 when some test failed, 2 on a
# usage error or when the tree is not built.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

build="$root/build/asan"
runs=3
cpus_here="$(nproc)"
loaded_cpus=""
jobs=""
burners=""
pinned_cpus="0,1"
out=""
regex=""
repeat=""
pinned=1

usage() { sed -n '2,43p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

while [ $# -gt 0 ]; do
  case "$1" in
    -b) build="$(cd "$2" 2>/dev/null && pwd)" || { echo "stress: no directory $2" >&2; exit 2; }; shift 2 ;;
    -n) runs="$2"; shift 2 ;;
    -C) loaded_cpus="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    -l) burners="$2"; shift 2 ;;
    -c) pinned_cpus="$2"; shift 2 ;;
    -o) out="$2"; shift 2 ;;
    -R) regex="$2"; shift 2 ;;
    -u) repeat="$2"; shift 2 ;;
    --no-pinned) pinned=0; shift ;;
    -h|--help) usage ;;
    *) echo "stress: unknown argument $1" >&2; usage ;;
  esac
done
for n in "$runs" ${jobs:+"$jobs"} ${burners:+"$burners"} ${repeat:+"$repeat"}; do
  [[ "$n" =~ ^[0-9]+$ ]] || { echo "stress: not a count: $n" >&2; exit 2; }
done
# The number of CPUs in a taskset list.
count_cpus() {
  awk -F, '{ n = 0; for (i = 1; i <= NF; i++) { split($i, r, "-"); n += (r[2] == "" ? 1 : r[2] - r[1] + 1) } print n }' <<<"$1"
}
for list in "$pinned_cpus" ${loaded_cpus:+"$loaded_cpus"}; do
  [[ "$list" =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "stress: not a CPU list: $list" >&2; exit 2; }
done
loaded_prefix=()
loaded_count="$cpus_here"
if [ -n "$loaded_cpus" ]; then
  loaded_prefix=(taskset -c "$loaded_cpus")
  loaded_count="$(count_cpus "$loaded_cpus")"
fi
jobs="${jobs:-$((2 * loaded_count))}"
burners="${burners:-$loaded_count}"
pinned_jobs="$(count_cpus "$pinned_cpus")"

if [ ! -f "$build/CTestTestfile.cmake" ]; then
  echo "stress: $build is not a built test tree: run \`make test\` (or configure and build it as the Makefile's test target does) first" >&2
  exit 2
fi
out="${out:-$build/stress/$(date +%Y%m%d-%H%M%S)}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

burner_pids=()
stop_burners() {
  for pid in "${burner_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${burner_pids[@]}"; do wait "$pid" 2>/dev/null; done
  burner_pids=()
}
trap 'stop_burners' EXIT
trap 'stop_burners; exit 130' INT TERM

start_burners() {
  for _ in $(seq 1 "$burners"); do
    # A shell loop: no program of its own to install, and it never sleeps.
    "${loaded_prefix[@]}" bash -c 'while :; do :; done' &
    burner_pids+=("$!")
  done
}

# run NAME PREFIX... : one whole ctest run, its log, JUnit file and times.
run() {
  local name="$1"
  shift
  local started ended status
  echo "stress: $name: $* (load before: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "$name load_before $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/runs.txt"
  started="$(date +%s)"
  (cd "$build" && "$@" --output-on-failure --test-output-size-failed 1048576 \
     --output-junit "$out/$name.xml" ${regex:+-R "$regex"} ${repeat:+--repeat "until-fail:$repeat"}) >"$out/$name.log" 2>&1
  status=$?
  ended="$(date +%s)"
  echo "$name load_after $(cut -d' ' -f1-3 /proc/loadavg)" >>"$out/runs.txt"
  echo "$name seconds $((ended - started)) status $status" >>"$out/runs.txt"
  echo "stress: $name: $(grep -E 'tests passed|tests failed' "$out/$name.log" | tail -1) in $((ended - started)) s"
}

{
  echo "machine $(uname -n), $cpus_here CPUs for this script, $(nproc --all) in all, $(free -g | awk '/Mem:/ {print $2}') GB"
  echo "loaded runs: $runs x ctest -j $jobs beside $burners CPU burners at normal priority${loaded_cpus:+, on CPUs $loaded_cpus}"
  [ "$pinned" = 1 ] && echo "pinned run: taskset -c $pinned_cpus ctest -j $pinned_jobs, no burners"
  [ -n "$regex" ] && echo "only tests matching: $regex"
  [ -n "$repeat" ] && echo "each test up to $repeat times, until it fails"
} >"$out/runs.txt"

names=()
for i in $(seq 1 "$runs"); do
  start_burners
  run "loaded-$i" "${loaded_prefix[@]}" ctest -j "$jobs"
  stop_burners
  names+=("loaded-$i")
done
if [ "$pinned" = 1 ]; then
  run "pinned" taskset -c "$pinned_cpus" ctest -j "$pinned_jobs"
  names+=("pinned")
fi

# The report: each run's counts, then every test that failed in any run,
# the runs it failed in and its output from each.
/usr/bin/python3 - "$out" "${names[@]}" <<'PY'
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

out = Path(sys.argv[1])
names = sys.argv[2:]
failed = {}  # test -> [(run, status, output)]
lines = ["# Test suite under load", ""]
lines += ["    " + l for l in (out / "runs.txt").read_text().splitlines()]
lines += ["", "| run | tests | passed | failed | skipped |", "| --- | --- | --- | --- | --- |"]
for name in names:
    path = out / f"{name}.xml"
    if not path.exists():
        lines.append(f"| {name} | no JUnit file: see {name}.log | | | |")
        failed.setdefault("(the run itself)", []).append((name, "no result", (out / f"{name}.log").read_text(errors="replace")[-20000:]))
        continue
    cases = ET.parse(path).getroot().iter("testcase")
    total = passed = skipped = 0
    for case in cases:
        total += 1
        status = case.get("status", "")
        test = case.get("name")
        if case.find("failure") is not None or case.find("error") is not None or status in ("fail", "failed"):
            text = "".join((e.text or "") for e in case.iter("system-out"))
            failure = case.find("failure")
            why = failure.get("message", "") if failure is not None else status
            failed.setdefault(test, []).append((name, why, text))
        elif case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        else:
            passed += 1
    lines.append(f"| {name} | {total} | {passed} | {total - passed - skipped} | {skipped} |")
lines += ["", f"## Tests that failed at least once: {len(failed)}", ""]
for test in sorted(failed):
    lines.append(f"- {test}: " + ", ".join(f"{run} ({why})" for run, why, _ in failed[test]))
for test in sorted(failed):
    for run, why, text in failed[test]:
        lines += ["", f"### {test} in {run} ({why})", "", "```", text.rstrip(), "```"]
(out / "report.md").write_text("\n".join(lines) + "\n")
print("\n".join(lines[: lines.index(f"## Tests that failed at least once: {len(failed)}") + 2 + len(failed)]))
sys.exit(1 if failed else 0)
PY
status=$?
echo "stress: report in $out/report.md"
exit "$status"
