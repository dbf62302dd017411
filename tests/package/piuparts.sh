#!/usr/bin/env bash
# The package as Debian's install, remove and purge tester sees it: piuparts installs it into a
# minimal Debian 12 chroot, removes and purges it, and fails on anything left behind or changed
# outside the package, and on any error of its maintainer scripts. The chroot comes from the Debian
# archive that this machine's apt already uses; its base is kept in CACHE_DIR for the next run (the
# build folder's own). piuparts makes each chroot in a new temporary folder; here it runs in mount
# and process namespaces of its own, so that what it mounts there and what the package starts in
# it end with it, and two runs side by side share nothing.
#   piuparts.sh DEB CACHE_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/debian_root.sh"
require_tools piuparts debootstrap unshare
[ "$(id -u)" -eq 0 ] || cannot_run_here "piuparts needs root for its chroot"
deb=$(realpath "$1")
cache=$2

# The first archive of Debian 12's main component in apt's sources.
# shellcheck disable=SC2154  # suite: set by debian_root.sh
archive=$(debian_sources | awk -v s="$suite" '$2 == s { print $1; exit }')
case $archive in
http://* | https://*) ;;
*) cannot_run_here "apt's sources name no Debian archive of $suite main to make a chroot from" ;;
esac

mkdir -p "$cache"
base=$cache/$suite.tar.gz
if [ -f "$base" ]; then
    chroot_from=--basetgz=$base
else
    chroot_from=--save=$base
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
unshare --mount --pid --fork --mount-proc --propagation private -- \
    piuparts --no-upgrade-test --distribution="$suite" --mirror="$archive main" "$chroot_from" \
    --log-file="$log" "$deb" >/dev/null 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    tail -n 60 "$log" >&2
    fail "piuparts (exit status $status) on $(basename "$deb")"
fi
grep -E 'PASS:' "$log" | tail -n 1
echo "piuparts: $(basename "$deb") installs, removes and purges cleanly in a minimal Debian 12"
