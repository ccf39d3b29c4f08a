#!/usr/bin/env bash
# Runs the README's two commands on a Debian 12 as fresh as its container
# image: a minimal system made from the archive's own packages
# (debootstrap --variant=minbase: bookworm, bookworm-updates,
# bookworm-security), with git and ca-certificates added as a CI job adds
# them before its checkout, a clone of REVISION (HEAD unless given) in it,
# and each command run there as root through chroot, in the environment of
# the CI service's container job (no LANG, HOME=/github/home). What this machine
# installed by hand cannot reach the commands: only what they install
# themselves.
#
#   fresh_debian.sh [--keep] [--only demo|test] [--work DIR] [REVISION]
#
# Prints each command's exit status and time, and the SHA-256 of the release
# exe that the test command built there; keeps every log in DIR (default
# build/fresh-debian/RUN-TIME/): debootstrap.log, setup.log, demo.log,
# test.log and, of the test command, its build/test-logs. The new system is
# removed at the end unless --keep is given; nothing stays mounted, and a
# signal ends every process of the new system first.
#
# Needs root and debootstrap; without either it says so and exits 2. Exits 0
# when every command run passed, 1 when one failed. The machine's own
# certificate authorities (/usr/local/share/ca-certificates) go into the new
# system too, since the npm registry may be reached through them.
# FRESH_DEBIAN_MIRROR and FRESH_DEBIAN_SECURITY_MIRROR name other mirrors.
set -uo pipefail

usage() {
  echo "usage: fresh_debian.sh [--keep] [--only demo|test] [--work DIR] [REVISION]" >&2
  exit 2
}
keep=no
only=
work=
revision=HEAD
while [ $# -gt 0 ]; do
  case $1 in
    --keep) keep=yes ;;
    --only) [ $# -ge 2 ] || usage; only=$2; shift ;;
    --work) [ $# -ge 2 ] || usage; work=$2; shift ;;
    -*) usage ;;
    *) revision=$1 ;;
  esac
  shift
done
case $only in "" | demo | test) ;; *) usage ;; esac

if [ "$(id -u)" != 0 ]; then
  echo "fresh-debian: needs root (debootstrap, chroot and mounts)" >&2
  exit 2
fi
if ! command -v debootstrap >/dev/null 2>&1; then
  echo "fresh-debian: debootstrap is missing (apt-get install debootstrap)" >&2
  exit 2
fi

repo=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$repo" rev-parse --verify "$revision^{commit}" 2>/dev/null) || {
  echo "fresh-debian: no commit $revision in $repo" >&2
  exit 2
}
work=${work:-$repo/build/fresh-debian/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$work" || exit 2
work=$(cd "$work" && pwd)
root=$work/root
logs=$work
mirror=${FRESH_DEBIAN_MIRROR:-http://deb.debian.org/debian}
security=${FRESH_DEBIAN_SECURITY_MIRROR:-http://deb.debian.org/debian-security}
started=$EPOCHREALTIME
elapsed() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", b - a }'; }

# Every process whose root is the new system: what the commands left
# running (Wine's servers among them) holds its mounts.
end_processes() {
  local link pid
  for link in /proc/[0-9]*/root; do
    pid=${link#/proc/}
    pid=${pid%/root}
    [ "$(readlink "$link" 2>/dev/null)" = "$root" ] && kill -KILL "$pid" 2>/dev/null
  done
  return 0
}
mounted_below() { awk -v r="$root" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo; }
unmount_all() {
  local point
  # Deepest first; lazily, so that one still busy comes off once free.
  for point in $(mounted_below | sort -r); do
    umount -l "$point" 2>/dev/null || umount "$point" 2>/dev/null
  done
}
cleanup() {
  end_processes
  sleep 1
  end_processes
  unmount_all
  if [ -n "$(mounted_below)" ]; then
    echo "fresh-debian: still mounted, so $root is kept: $(mounted_below | tr '\n' ' ')" >&2
    return 1
  fi
  if [ "$keep" = no ] && [ -d "$root" ]; then
    # --one-file-system: nothing mounted inside can be reached, should the
    # check above be wrong.
    rm -rf --one-file-system "$root"
  fi
  return 0
}
# shellcheck disable=SC2317 # runs from the trap below, which shellcheck does not follow
on_signal() {
  trap - HUP INT TERM
  echo "=== interrupted after $(elapsed "$started"): ending the new system's processes" >&2
  cleanup
  exit 130
}
trap on_signal HUP INT TERM

# step NAME SECONDS LOG COMMAND...: in the background, so that a signal is
# handled at once; its status.
step() {
  local name=$1 limit=$2 log=$3 status
  shift 3
  timeout --kill-after=30 "$limit" "$@" >>"$log" 2>&1 &
  wait $!
  status=$?
  [ $status -eq 0 ] || echo "=== $name: exit status $status; the end of $log:" >&2
  [ $status -eq 0 ] || tail -n 20 "$log" >&2
  return $status
}
setup_failed() {
  cleanup
  exit 2
}

echo "=== a minimal Debian 12 in $root ($(date +%T))"
step debootstrap 1800 "$logs/debootstrap.log" \
  debootstrap --variant=minbase bookworm "$root" "$mirror" || setup_failed
cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb $security bookworm-security main
EOF
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc" || setup_failed
{ mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"; } || setup_failed
{ mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"; } || setup_failed
mount -t tmpfs tmpfs "$root/tmp" || setup_failed

# A command in the new system, as root, with an environment of its own: as
# the CI service's container job has it, no LANG, and HOME a folder of its
# own rather than root's.
mkdir -p "$root/github/home"
inside=(chroot "$root" /usr/bin/env -i HOME=/github/home TERM=dumb
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt DEBIAN_FRONTEND=noninteractive CI=true)
echo "=== git and ca-certificates, as a CI job adds them ($(date +%T))"
step setup 1800 "$logs/setup.log" "${inside[@]}" apt-get update -q || setup_failed
step setup 1800 "$logs/setup.log" "${inside[@]}" apt-get install -y -q --no-install-recommends \
  git ca-certificates || setup_failed
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  step setup 300 "$logs/setup.log" "${inside[@]}" update-ca-certificates || setup_failed
fi
step setup 600 "$logs/setup.log" git clone -q --no-local "$repo" "$root/root/activation-status" ||
  setup_failed
step setup 60 "$logs/setup.log" git -C "$root/root/activation-status" checkout -q --detach "$commit" ||
  setup_failed
echo "commit: $commit"

failed=0
run_command() {
  local name=$1 limit=$2 status t
  shift 2
  echo "=== $name: $* ($(date +%T))"
  t=$EPOCHREALTIME
  step "$name" "$limit" "$logs/$name.log" "${inside[@]}" bash -c 'cd /root/activation-status && "$@"' \
    bash "$@"
  status=$?
  [ $status -ne 0 ] || tail -n 3 "$logs/$name.log"
  echo "=== $name: exit status $status after $(elapsed "$t")"
  [ $status -eq 0 ] || failed=1
}
[ "$only" = test ] || run_command demo 3600 bash scripts/demo.sh
if [ "$only" != demo ]; then
  run_command test 5400 bash scripts/test.sh
  rm -rf "$logs/test-logs"
  cp -r "$root/root/activation-status/build/test-logs" "$logs/test-logs" 2>/dev/null
  exe=$root/root/activation-status/build/win32/release/activation-status.exe
  [ ! -f "$exe" ] || echo "release exe built there: $(sha256sum "$exe" | cut -d' ' -f1)"
fi

cleanup || failed=1
echo "=== fresh Debian 12: $([ $failed -eq 0 ] && echo passed || echo FAILED) after $(elapsed "$started"); logs in $logs"
exit $failed
