#!/usr/bin/env bash
# Tries the README's commands as a new user would: a fresh Debian 12 root
# (debootstrap, nothing of this machine's packages in it), a fresh clone of a
# commit, `scripts/setup.sh` installing everything, then `make test` (or
# another target), optionally pinned to some CPUs. Prints each phase's wall
# time; the whole output goes to <root>/fresh.log.
#
#   sudo scripts/fresh-debian-test.sh [--root DIR] [--cpus 0,1]
#                                     [--target test] [--commit REV] [--keep]
#                                     [--reuse]
#
#   --root DIR    where the Debian root goes (default: a new directory under
#                 /var/tmp); removed at the end unless --keep
#   --cpus LIST   run setup and make under `taskset -c LIST`
#   --target T    the make target (default: test)
#   --commit REV  the commit to clone (default: HEAD; uncommitted changes are
#                 not part of a clone)
#   --keep        keep the root, its clone and build tree
#   --reuse       use the root an earlier --keep run left in --root: no new
#                 debootstrap, a new clone beside the old one, the compiler
#                 cache that run filled (a warm run on the same fresh machine);
#                 implies --keep
#
# Needs root (debootstrap, chroot, mounts) and the Debian registry. The root
# is bound onto itself so that / inside it is a mount point, as on any real
# machine or container: `ip netns` remounts / as a slave, which fails in a bare
# chroot. A machine behind a TLS-re-signing proxy hands its CA bundle to npm
# inside the root (NODE_EXTRA_CA_CERTS), as such a machine's users do.
#
# Exit status: make's, or 2 on a usage error.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"

root_dir="" cpus="" target=test commit=HEAD keep=0 reuse=0
while [ $# -gt 0 ]; do
  case "$1" in
    --root) root_dir="$2"; shift 2 ;;
    --cpus) cpus="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --commit) commit="$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    --reuse) reuse=1; keep=1; shift ;;
    -h|--help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "fresh-debian-test: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
[ "$(id -u)" -eq 0 ] || { echo "fresh-debian-test: needs root (debootstrap, chroot)" >&2; exit 2; }
command -v debootstrap >/dev/null || { echo "fresh-debian-test: debootstrap is not installed (apt-get install debootstrap)" >&2; exit 2; }
rev="$(git -C "$repo" rev-parse --verify "$commit^{commit}")"

if [ "$reuse" -eq 1 ] && { [ -z "$root_dir" ] || [ ! -x "$root_dir/fs/bin/bash" ]; }; then
  echo "fresh-debian-test: --reuse needs --root DIR holding an earlier run's root" >&2; exit 2
fi
if [ -z "$root_dir" ]; then
  root_dir="$(mktemp -d /var/tmp/fresh-debian.XXXXXX)"
else
  mkdir -p "$root_dir"
  root_dir="$(cd "$root_dir" && pwd)"
fi
log="$root_dir/fresh.log"
mounted=()
cleanup() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount -l "${mounted[$i]}" 2>/dev/null || true
  done
  if [ "$keep" -eq 0 ]; then
    rm -rf --one-file-system "$root_dir"
  fi
}
trap cleanup EXIT
bind() { mount --bind "$1" "$2"; mounted+=("$2"); }

phase() {
  local name="$1"; shift
  local t0 t1
  t0=$(date +%s)
  echo "== $name ($(date -u +%H:%M:%S))" | tee -a "$log"
  if "$@" >>"$log" 2>&1; then
    t1=$(date +%s); echo "   $name: $((t1 - t0)) s" | tee -a "$log"
  else
    local rc=$?
    t1=$(date +%s); echo "   $name: FAILED with status $rc after $((t1 - t0)) s (see $log)" | tee -a "$log"
    tail -n 40 "$log"
    exit "$rc"
  fi
}

fs="$root_dir/fs"
if [ "$reuse" -eq 0 ]; then
  : >"$log"
  phase debootstrap debootstrap --variant=minbase --include=ca-certificates,git,make,sudo \
    bookworm "$fs" http://deb.debian.org/debian
fi
bind "$fs" "$fs"
mount -t proc proc "$fs/proc"; mounted+=("$fs/proc")
bind /sys "$fs/sys"
bind /dev "$fs/dev"
bind /dev/pts "$fs/dev/pts"
mount -t tmpfs tmpfs "$fs/dev/shm"; mounted+=("$fs/dev/shm")
mount -t tmpfs tmpfs "$fs/run"; mounted+=("$fs/run")
cp /etc/resolv.conf "$fs/etc/resolv.conf"
ca_env=()
if [ -n "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r "$NODE_EXTRA_CA_CERTS" ]; then
  cp "$NODE_EXTRA_CA_CERTS" "$fs/etc/host-ca-bundle.crt"
  ca_env=(NODE_EXTRA_CA_CERTS=/etc/host-ca-bundle.crt)
fi
clone=tavixsdk
n=1
while [ -e "$fs/root/$clone" ]; do n=$((n + 1)); clone="tavixsdk-$n"; done
phase clone git clone --quiet --no-local "$repo" "$fs/root/$clone"
git -C "$fs/root/$clone" checkout --quiet "$rev"

pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")
in_root() {
  chroot "$fs" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 "${ca_env[@]}" "${pin[@]}" bash -c "cd /root/$clone && $1"
}
phase setup in_root "bash scripts/setup.sh"
phase "make $target" in_root "make $target"
echo "fresh-debian-test: make $target passed on a fresh Debian 12 root (commit $rev${cpus:+, CPUs $cpus})" | tee -a "$log"
