#!/usr/bin/env bash
# Runs a command in the release's own Debian 12 root, whatever this machine runs: the toolchain
# that builds a release (and the checks that hold a build against it) is that root's, so a release
# is the same wherever it is made, and installs on Debian 12. The root is made by mmdebstrap from
# the Debian archives apt names (tests/package/debian_root.sh), once, in CLOCKSYNC_RELEASE_ROOT
# (default build/release-root of this repository), and reused while its packages are the same;
# making it needs root (sudo is asked), using it does not. The command sees the root's own files,
# this repository and the current folder at their own paths, a /tmp of its own, and runs as root of
# a user namespace when started by another user; it never gets the right to set the clock.
#   scripts/in-release-root.sh COMMAND [ARGUMENT...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"
. "$repo/tests/package/lib.sh"
# What a release is built with: Debian's build tools, the package's build dependencies, the Windows
# and ARM cross compilers with the ARM C libraries, and what makes the zips.
release_root_packages=(build-essential dpkg-dev debhelper cmake libgtest-dev libgmock-dev seccomp
    xz-utils zip g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 g++-mingw-w64-i686-posix
    binutils-mingw-w64-i686 g++-aarch64-linux-gnu g++-arm-linux-gnueabihf libc6:arm64 libc6:armhf
    # What reprotest varies a build with (tests/package/reproducible_release.sh): a faked time
    # and the locales; and Debian 12's judges of its packages (tests/package/deb_checks.sh).
    libfaketime locales-all lintian devscripts)
suite=bookworm
architectures=arm64,armhf
. "$repo/tests/package/debian_root.sh"
# The root named, else this repository's, else that of the local repository it was cloned from
# (as sign-release.py's rebuild is), when that one has a root and this one none.
release_root() {
    local repository=$repo origin
    while [ ! -f "$repository/build/release-root/made-with" ]; do
        origin=$(git -C "$repository" config remote.origin.url 2>/dev/null) || origin=
        [[ $origin == /* && -d $origin && $origin != "$repository" ]] || { repository=$repo; break; }
        repository=$origin
    done
    echo "$repository/build/release-root"
}
root=${CLOCKSYNC_RELEASE_ROOT:-$(release_root)}

if [ "${1:-}" = --make ]; then
    make_debian_root "$root" "${release_root_packages[@]}" >&2
    exit
fi
# Made (or found) first, through sudo when it must be made and this is not root; then held shared
# while the command runs.
if [ "$(id -u)" -eq 0 ]; then
    make_debian_root "$root" "${release_root_packages[@]}" >&2
else
    if ! (make_debian_root "$root" "${release_root_packages[@]}") >/dev/null 2>&1; then
        echo "Making the release's Debian 12 root in $root (a few minutes, once)." >&2
        with_root env CLOCKSYNC_RELEASE_ROOT="$root" CI="${CI:-}" "$0" --make
    fi
    make_debian_root "$root" "${release_root_packages[@]}" >/dev/null
fi

# Root gives up the right to set the clock; another user has none to give up (not even as root of
# a user namespace, whose rights never reach the clock), and may not change its bounding set.
user_namespace=() no_clock_right=(setpriv --inh-caps=-sys_time --bounding-set=-sys_time --)
[ "$(id -u)" -eq 0 ] || user_namespace=(--user --map-root-user) no_clock_right=()
# A library preloaded (reprotest's faked time) goes on into the root where the root has it.
keep_preload=()
for library in ${LD_PRELOAD:-}; do [ -e "$root/base$library" ] || keep_preload=(-u LD_PRELOAD); done
"${no_clock_right[@]}" unshare "${user_namespace[@]}" --mount --pid --fork --propagation private -- \
    env "${keep_preload[@]}" bash -euc '
        base=$1 repo=$2 here=$3
        shift 3
        # The new root: a tmpfs on /mnt of the root, which needs no folder of this machine.
        new=$base/mnt
        mount -t tmpfs -o mode=755 tmpfs "$new"
        # The entries of FOLDER of the root, read-only, in TARGET (a folder of the new root).
        bind_entries() {  # FOLDER TARGET
            local entry name
            for entry in "$1"/* "$1"/.[!.]*; do
                [ -e "$entry" ] || [ -L "$entry" ] || continue
                name=${entry##*/}
                [ "$entry" != "$new" ] || { mkdir "$2/$name"; continue; }
                if [ -L "$entry" ]; then
                    cp -P "$entry" "$2/$name"
                    continue
                fi
                if [ -d "$entry" ]; then mkdir "$2/$name"; else touch "$2/$name"; fi
                case $2/$name in "$new"/proc | "$new"/dev | "$new"/sys | "$new"/tmp | "$new"/run) continue ;; esac
                # A top folder that holds a path of the caller (/root, /home): its entries, and
                # room beside them.
                case "$2" in "$new") case "$repo/ $here/" in "/$name/"* | *" /$name/"*)
                    mount -t tmpfs -o mode=755 tmpfs "$2/$name"
                    bind_entries "$entry" "$2/$name"
                    continue ;;
                esac ;; esac
                mount --rbind "$entry" "$2/$name"
                mount -o remount,bind,ro "$2/$name"
            done
        }
        bind_entries "$base" "$new"
        mount -t proc proc "$new/proc"
        mount --rbind /dev "$new/dev"
        mount --rbind /sys "$new/sys"
        mount -t tmpfs -o mode=1777 tmpfs "$new/tmp"
        mount -t tmpfs -o mode=755 tmpfs "$new/run"
        mkdir -p "$new$repo"
        mount --rbind "$repo" "$new$repo"
        case $here/ in "$repo"/*) ;; *)
            mkdir -p "$new$here"
            mount --rbind "$here" "$new$here" ;;
        esac
        cd "$new"
        pivot_root . .
        umount -l .
        cd "$here"
        exec env PATH=/usr/sbin:/usr/bin:/sbin:/bin TMPDIR=/tmp "$@"
    ' bash "$root/base" "$repo" "$PWD" "$@"
