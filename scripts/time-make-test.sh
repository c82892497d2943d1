#!/usr/bin/env bash
# Times `make test` (or another target of the Makefile) the way CI runs it:
# a fresh clone of a commit in a directory of its own, a compiler cache that
# is empty (cold) or filled by an earlier run (warm), optionally pinned to
# some CPUs. Prints wall and CPU time (user + system, the programs each step
# waited for included) of every phase: setup, configure, build, ctest.
#
#   scripts/time-make-test.sh [--cpus 0,1] [--cold | --warm CACHE | --both]
#                             [--target test] [--commit REV] [--workdir DIR]
#                             [--keep] [--fetch-deps]
#
#   --cpus LIST   run make under `taskset -c LIST` (make's job count and
#                 ctest's follow, as `nproc` counts only those CPUs)
#   --cold        an empty compiler cache (the default)
#   --warm CACHE  the cache directory an earlier run left (see --keep)
#   --both        a cold run, then a warm one on a second clone in another
#                 directory with the cache the first one filled
#   --target T    the make target (default: test)
#   --commit REV  the commit to clone (default: HEAD; uncommitted changes
#                 are not part of a clone)
#   --workdir DIR where the clones and the cache go (default: a new
#                 directory under ${TMPDIR:-/tmp}); removed at the end unless
#                 --keep
#   --keep        keep the clones, their build trees and the cache
#   --fetch-deps  let scripts/setup.sh fetch ONNX Runtime as on a new machine
#                 (default: the clone gets a copy of this tree's .deps/, so a
#                 measurement needs no network)
#
# The timings go to stdout and to <workdir>/times.txt; each run's make output
# to <workdir>/run-N.log.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

cpus="" mode=cold warm_cache="" target=test commit=HEAD workdir="" keep=0 fetch_deps=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --cold) mode=cold; shift ;;
    --warm) mode=warm; warm_cache="$(cd "$2" && pwd)"; shift 2 ;;
    --both) mode=both; shift ;;
    --target) target="$2"; shift 2 ;;
    --commit) commit="$2"; shift 2 ;;
    --workdir) workdir="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --fetch-deps) fetch_deps=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "time-make-test: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

rev="$(git -C "$root" rev-parse --verify "$commit^{commit}")"
if [ -z "$workdir" ]; then
  workdir="$(mktemp -d "${TMPDIR:-/tmp}/time-make-test.XXXXXX")"
else
  mkdir -p "$workdir"
  workdir="$(cd "$workdir" && pwd)"
fi
if [ "$keep" -eq 0 ]; then
  trap 'rm -rf "$workdir"' EXIT
fi
report="$workdir/times.txt"
: > "$report"
say() { echo "$*" | tee -a "$report"; }

# make runs every recipe line through this shell, which logs the line's phase,
# wall time and the CPU time of everything the line ran.
shell="$workdir/timed-shell"
cat > "$shell" <<'EOF'
#!/usr/bin/env bash
recipe="${!#}"
case "$recipe" in
  *scripts/setup.sh*) phase=setup ;;
  *"cmake -S"*) phase=configure ;;
  *"cmake --build"*) phase=build ;;
  *ctest*) phase=ctest ;;
  *) phase=other ;;
esac
start=$(date +%s.%N)
rc=0
/bin/sh "$@" || rc=$?
end=$(date +%s.%N)
# `times`' second line: user and system time of the children waited for
# (run in this shell: in a pipeline or a $(...) it would count a subshell's).
tf="$(mktemp)"
times > "$tf"
read -r cu cs < <(sed -n 2p "$tf")
rm -f "$tf"
echo "$phase $start $end $cu $cs $rc" | awk '{
  split($4, u, /[ms]/); split($5, s, /[ms]/)
  printf "%s %.2f %.2f %.2f %d\n", $1, $3 - $2, u[1] * 60 + u[2], s[1] * 60 + s[2], $6
}' >> "$TIME_MAKE_TEST_LOG"
exit $rc
EOF
chmod +x "$shell"

run() {
  local n="$1" cache="$2"
  local src="$workdir/src-$n" log="$workdir/run-$n.log" times="$workdir/phases-$n.txt"
  git clone --quiet --no-local --no-checkout "$root" "$src"
  git -C "$src" checkout --quiet "$rev"
  if [ "$fetch_deps" -eq 0 ] && [ -d "$root/.deps" ]; then
    cp -a "$root/.deps" "$src/.deps"
  fi
  mkdir -p "$cache"
  local state=cold
  if [ -n "$(ls -A "$cache" 2>/dev/null | grep -v '^ccache.conf$' || true)" ]; then state=warm; fi
  CCACHE_DIR="$cache" ccache --zero-stats >/dev/null 2>&1 || true
  : > "$times"
  local pin=()
  [ -n "$cpus" ] && pin=(taskset -c "$cpus")
  say "== run $n: make $target, $state cache $cache, clone $src ($rev)"
  say "   cpus: ${cpus:-all} ($( "${pin[@]}" nproc ) usable), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
  local rc=0
  (cd "$src" && CCACHE_DIR="$cache" TIME_MAKE_TEST_LOG="$times" \
     "${pin[@]}" make SHELL="$shell" "$target") > "$log" 2>&1 || rc=$?
  say "   load after: $(cut -d' ' -f1-3 /proc/loadavg); make exit status $rc (output: $log)"
  awk '
    { wall[$1] += $2; user[$1] += $3; sys[$1] += $4; if (!($1 in seen)) { seen[$1] = 1; order[n++] = $1 } }
    END {
      printf "   %-10s %10s %10s %10s %10s %6s\n", "phase", "wall s", "user s", "sys s", "cpu s", "cores"
      for (i = 0; i < n; i++) {
        p = order[i]; c = user[p] + sys[p]
        printf "   %-10s %10.1f %10.1f %10.1f %10.1f %6.2f\n", p, wall[p], user[p], sys[p], c, (wall[p] > 0 ? c / wall[p] : 0)
        tw += wall[p]; tu += user[p]; ts += sys[p]
      }
      printf "   %-10s %10.1f %10.1f %10.1f %10.1f %6.2f\n", "total", tw, tu, ts, tu + ts, (tw > 0 ? (tu + ts) / tw : 0)
      printf "   total wall %d min %d s\n", int(tw / 60), tw % 60
    }' "$times" | tee -a "$report"
  local hits misses
  hits="$(CCACHE_DIR="$cache" ccache --print-stats 2>/dev/null | awk '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit)$/ { s += $2 } END { print s + 0 }')"
  misses="$(CCACHE_DIR="$cache" ccache --print-stats 2>/dev/null | awk '$1 == "cache_miss" { print $2 }')"
  say "   ccache: ${hits} hits, ${misses:-0} misses"
  grep -E 'tests passed|tests failed|Total Test time' "$log" | sed 's/^/   /' | tee -a "$report" || true
  return $rc
}

status=0
case "$mode" in
  cold) run 1 "$workdir/ccache" || status=$? ;;
  warm) run 1 "$warm_cache" || status=$? ;;
  both)
    run 1 "$workdir/ccache" || status=$?
    run 2 "$workdir/ccache" || status=$?
    ;;
esac
if [ "$keep" -eq 1 ]; then
  say "kept: $workdir"
fi
exit $status
