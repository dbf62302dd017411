#!/usr/bin/env bash
# The README's two commands on a fresh Debian machine, as a new user would run them: a Debian root
# of SUITE (bookworm or trixie) made from its release alone, without its -updates and -security
# (so that its packages are older than the archive's, as a new machine's are), of the Priority:
# required packages with apt, git and the CA certificates (no build-essential), given this
# machine's apt settings and CA certificates and the suite's full sources, as a new machine has.
# Then, each in a copy of that root entered in namespaces of its own (pivot_root, so that the suite
# can make its own namespaces and roots there), with the right to set the clock out of the bounding
# set:
# - scripts/run.sh, from a fresh clone, in a network namespace of its own (loopback alone; its
#   packages downloaded before, with the network, and not installed): it must build clocksync,
#   which then shows the failure line, having reached no server;
# - CI=true scripts/test.sh </dev/null, from a fresh clone, with the network (apt's archives and
#   the npm registry): it must pass.
# It takes as long as the suite, and is not part of .ci/run. Logs and roots stay in WORK.
#   tests/fresh_machine/run.sh SUITE [WORK]      (WORK default: build/fresh-machine-SUITE)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
. "$repo/scripts/lib.sh"
. "$repo/tests/package/lib.sh"
[ "$(id -u)" -eq 0 ] || fail "the fresh machine's root needs root"
suite=${1:?SUITE: bookworm or trixie}
work=$(realpath -m "${2:-$repo/build/fresh-machine-$suite}")
. "$repo/tests/package/debian_root.sh"
sources=$(debian_sources)
release_archive=$(printf '%s\n' "$sources" | awk -v s="$suite" '$2 == s { print $1; exit }')
[ -n "$release_archive" ] || fail "apt's sources name no Debian archive of $suite"
rm -rf "$work"
mkdir -p "$work"
log() { echo "$(date -u +%H:%M:%S) $*" | tee -a "$work/steps.log" >&2; }

# The fresh machine: the release alone, then its sources as a new machine's name them all.
log "making the fresh $suite root from $release_archive $suite alone"
mmdebstrap --variant=minbase --mode=root --include=apt,ca-certificates,git \
    "$suite" "$work/base" "deb $release_archive $suite main" >"$work/making.log" 2>&1 ||
    { tail -n 30 "$work/making.log" >&2; fail "mmdebstrap cannot make the fresh $suite root"; }
printf '%s\n' "$sources" | sed 's/^\([^ ]*\) \(.*\)$/deb \1 \2 main/' >"$work/base/etc/apt/sources.list"
rm -f "$work/base/etc/apt/sources.list.d/"*
# This machine's own apt settings (those of no package) and its local CA certificates.
for setting in /etc/apt/apt.conf.d/*; do
    dpkg-query -S "$setting" >/dev/null 2>&1 || cp "$setting" "$work/base/etc/apt/apt.conf.d/"
done
cp /usr/local/share/ca-certificates/* "$work/base/usr/local/share/ca-certificates/" 2>/dev/null || true
chroot "$work/base" update-ca-certificates >/dev/null
[ ! -f /etc/npmrc ] || cp /etc/npmrc "$work/base/etc/npmrc"
cp /etc/resolv.conf "$work/base/etc/resolv.conf"
printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' >"$work/base/etc/hosts"
echo "fresh-$suite" >"$work/base/etc/hostname"
! chroot "$work/base" dpkg-query -W build-essential >/dev/null 2>&1 ||
    fail "the fresh $suite root has build-essential"
log "made: $(chroot "$work/base" dpkg-query -W -f='${binary:Package} ${Version}\n' libc6 xz-utils | paste -sd' ')"

# Runs a command in ROOT as its root user, in mount, process, IPC and host name namespaces of its
# own (and a network namespace with loopback alone when NETWORK=none), without the right to set
# the clock.
in_fresh_root() {  # ROOT NETWORK COMMAND...
    local root=$1 network=()
    [ "$2" = none ] && network=(--net)
    shift 2
    setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- \
        unshare --mount --pid --ipc --uts "${network[@]}" --fork --propagation private -- bash -euc '
            new=$1
            shift
            mount --rbind "$new" "$new"
            mount -t proc proc "$new/proc"
            mount --rbind /sys "$new/sys"
            mount --rbind /dev "$new/dev"
            mount -t tmpfs -o nosuid,nodev tmpfs "$new/dev/shm"
            mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$new/run"
            chmod 1777 "$new/tmp"
            hostname "$(cat "$new/etc/hostname")"
            ip link set lo up 2>/dev/null || true
            cd "$new"
            pivot_root . .
            umount -l .
            cd /root
            exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
                HOME=/root LANG=C.UTF-8 TERM=dumb "$@"
        ' bash "$root" "$@"
}

status=0
# scripts/run.sh: its packages fetched with the network, then the run without it.
log "scripts/run.sh in a copy of the root, in a network namespace of its own"
cp -a "$work/base" "$work/app"
git clone -q --no-local "$repo" "$work/app/root/clocksync"
in_fresh_root "$work/app" host sh -c 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -qq --download-only --no-install-recommends $(sed "s/#.*//" clocksync/scripts/run-packages.txt)' \
    >"$work/run.log" 2>&1 || { tail -n 20 "$work/run.log" >&2; fail "cannot fetch run.sh's packages"; }
if in_fresh_root "$work/app" none sh -c 'cd clocksync && scripts/run.sh </dev/null' >>"$work/run.log" 2>&1; then
    echo "FAILED: scripts/run.sh succeeded with no network and no right to set the clock" >&2
    status=1
elif ! grep -qF '校准失败, 请自行解决' "$work/run.log"; then
    tail -n 30 "$work/run.log" >&2
    echo "FAILED: scripts/run.sh did not show the failure line" >&2
    status=1
else
    log "scripts/run.sh built clocksync and it showed the failure line: $(grep -F '校准失败' "$work/run.log" | head -n 1)"
fi

log "CI=true scripts/test.sh </dev/null in a copy of the root"
cp -a "$work/base" "$work/test"
git clone -q --no-local "$repo" "$work/test/root/clocksync"
started=$(date +%s)
if in_fresh_root "$work/test" host sh -c 'cd clocksync && CI=true scripts/test.sh </dev/null' >"$work/test.log" 2>&1; then
    log "scripts/test.sh passed in $(($(date +%s) - started)) s"
else
    tail -n 40 "$work/test.log" >&2
    log "FAILED: scripts/test.sh (after $(($(date +%s) - started)) s; $work/test.log)"
    status=1
fi
exit "$status"
