# Shared by the checks that install the package and by the release build: a Debian root of their
# own (Debian 12 unless the caller sets suite first), made once per build folder with mmdebstrap
# from the Debian archives that this machine's apt uses, and entered for each step in namespaces of
# its own, so that nothing of the package, its account or dpkg's records of it ever reaches this
# machine. Sourced after lib.sh.

suite=${suite:-bookworm}

# The Debian archives of the suite, its updates and its security updates that apt's sources name,
# one "URI SUITE" a line, from either format: one-line (deb [options] URI SUITE COMPONENT...) or
# deb822 (Types:, URIs:, Suites:, Components: in one stanza). Only the main component is taken. A
# machine of another Debian release names its own suites: their archives serve this one too
# (a Debian 13 machine's trixie, trixie-updates and trixie-security give bookworm's).
debian_sources() {
    host_suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
    {
        cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | awk '
            $1 == "deb" { i = 2; if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                for (j = i + 2; j <= NF; j++) if ($j == "main") print $i, $(i + 1) }'
        { cat /etc/apt/sources.list.d/*.sources 2>/dev/null; echo; } | awk '
            function flush() {
                if (types ~ / deb / && components ~ / main /) {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (a = 1; a <= n; a++) for (b = 1; b <= m; b++) print u[a], s[b]
                }
                types = uris = suites = components = ""
            }
            /^[ \t]*$/ { flush(); next }
            /^Types:/ { $1 = ""; types = $0 " " } /^URIs:/ { $1 = ""; uris = $0 }
            /^Suites:/ { $1 = ""; suites = $0 } /^Components:/ { $1 = ""; components = $0 " " }
            END { flush() }'
    } | awk -v s="$suite" -v h="$host_suite" '$1 ~ /^https?:\/\// {
            if (h != "" && index($2, h) == 1) $2 = s substr($2, length(h) + 1)
            if ($2 == s || $2 == s "-updates" || $2 == s "-security") print }' |
        awk '!seen[$0]++'
}

# Makes ROOT/base, a Debian system of the suite's Priority: required packages and those named, of
# this machine's architecture and those in the variable architectures (a comma-separated list, for
# libraries such as libc6:arm64), unless the one there was made from the same archives with the
# same packages (ROOT/made-with says so). Services never start in it (policy-rc.d): chrony's
# package would start chronyd. The caller then holds ROOT/lock shared until it exits, so that no
# other run in the same build folder makes the root again under it; another build folder has a
# root of its own. Reusing a root needs no right to write to it; making one needs root.
make_debian_root() {  # ROOT PACKAGE...
    root=$1
    shift
    sources=$(debian_sources)
    [ -n "$sources" ] || cannot_run_here "apt's sources name no Debian archive of $suite main to make a root from"
    # What the root is made of; a root made otherwise (by an older recipe too) is made again.
    wanted=$(printf 'mmdebstrap --variant=minbase %s%s, no service starts, /etc/hosts\n%s\n' "$suite" \
        "${architectures:+ --architectures=$architectures}" "$sources"
        printf '%s\n' "$@" | LC_ALL=C sort -u)
    if [ -f "$root/lock" ] && exec 9<"$root/lock" && flock -s 9 && [ -f "$root/made-with" ] &&
        [ "$(cat "$root/made-with")" = "$wanted" ] && [ -d "$root/base/usr" ]; then
        echo "the Debian root $root/base, made $(date -u -r "$root/made-with" '+%Y-%m-%d %H:%M UTC'), is reused"
        return 0
    fi
    [ "$(id -u)" -eq 0 ] || cannot_run_here "making the Debian root $root/base needs root"
    mkdir -p "$root"
    exec 9>"$root/lock"
    flock 9
    if [ -f "$root/made-with" ] && [ "$(cat "$root/made-with")" = "$wanted" ] && [ -d "$root/base/usr" ]; then
        echo "the Debian root $root/base, made $(date -u -r "$root/made-with" '+%Y-%m-%d %H:%M UTC'), is reused"
        flock -s 9
        return 0
    fi
    rm -rf "$root/base" "$root/made-with" "$root/making.log"
    echo "making the Debian root $root/base ($suite) with mmdebstrap"
    started=$(date +%s)
    # apt's sources as one-line entries on mmdebstrap's input; the machine's own downloaded packages
    # are taken where they are the versions wanted (hard links where the build folder is on the same
    # file system).
    printf '%s\n' "$sources" | sed 's/^\([^ ]*\) \(.*\)$/deb \1 \2 main/' |
        mmdebstrap --variant=minbase --mode=root --skip=cleanup/apt/lists --skip=download/empty \
        ${architectures:+--architectures="$(dpkg --print-architecture),$architectures"} \
        --include="$(printf '%s\n' "$@" | LC_ALL=C sort -u | paste -sd,)" \
        --setup-hook='mkdir -p "$1/var/cache/apt/archives" && { cp -l /var/cache/apt/archives/*.deb "$1/var/cache/apt/archives/" 2>/dev/null || true; }' \
        "$suite" "$root/base.new" - >"$root/making.log" 2>&1 ||
        { tail -n 30 "$root/making.log" >&2; rm -rf "$root/base.new"; fail "mmdebstrap cannot make the Debian root"; }
    # mmdebstrap refuses services while it installs, and takes its rule away after.
    printf '#!/bin/sh\n# No service starts in this root.\nexit 101\n' >"$root/base.new/usr/sbin/policy-rc.d"
    chmod 755 "$root/base.new/usr/sbin/policy-rc.d"
    # What Debian's installer writes on every system and mmdebstrap leaves out: loopback's names.
    printf '127.0.0.1\tlocalhost\n::1\t\tlocalhost ip6-localhost ip6-loopback\nff02::1\t\tip6-allnodes\nff02::2\t\tip6-allrouters\n' \
        >"$root/base.new/etc/hosts"
    mv "$root/base.new" "$root/base"
    printf '%s\n' "$wanted" >"$root/made-with"
    echo "the Debian root $root/base was made in $(($(date +%s) - started)) s"
    flock -s 9
}

# Runs COMMAND in ROOT/base as root of it, the root itself left as it is: its changes go to RUN
# (an overlay's upper folder), where the next call of the same RUN finds them. Each call is in
# mount, process, network, IPC and host name namespaces of its own, entered with pivot_root (not
# chroot, under which the suites could make no user namespace), and without the right to set the
# clock, which no process in it can take back. WORK is there as /srv/work, read and write.
in_debian_root() {  # ROOT RUN WORK COMMAND...
    root=$1 run=$2 share=$3
    shift 3
    mkdir -p "$run/upper" "$run/overlay-work" "$run/mount"
    setpriv --inh-caps=-sys_time --bounding-set=-sys_time -- \
        unshare --mount --pid --net --ipc --uts --fork --propagation private -- bash -euc '
            base=$1 run=$2 share=$3
            shift 3
            new=$run/mount
            mount -t overlay overlay -o "lowerdir=$base,upperdir=$run/upper,workdir=$run/overlay-work" "$new"
            mount -t proc proc "$new/proc"
            mount -t sysfs sysfs "$new/sys"
            mount -t tmpfs -o mode=755,nosuid tmpfs "$new/dev"
            for device in null zero full random urandom tty; do
                touch "$new/dev/$device"
                mount --bind "/dev/$device" "$new/dev/$device"
            done
            ln -s /proc/self/fd "$new/dev/fd"
            ln -s /proc/self/fd/0 "$new/dev/stdin"
            ln -s /proc/self/fd/1 "$new/dev/stdout"
            ln -s /proc/self/fd/2 "$new/dev/stderr"
            mkdir "$new/dev/pts" "$new/dev/shm"
            mount -t devpts -o newinstance,gid=5,mode=620,ptmxmode=666 devpts "$new/dev/pts"
            ln -s pts/ptmx "$new/dev/ptmx"
            mount -t tmpfs -o nosuid,nodev tmpfs "$new/dev/shm"
            mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$new/run"
            mkdir -p "$new/srv/work"
            mount --bind "$share" "$new/srv/work"
            cd "$new"
            pivot_root . .
            umount -l .
            cd /
            exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 CI="${CI:-}" "$@"
        ' bash "$root/base" "$run" "$share" "$@" 9>&-
}
