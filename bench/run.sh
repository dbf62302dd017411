#!/usr/bin/env bash
# Benchmarks clocksync against the one-shot clients people use instead, all asking one chronyd on
# loopback in a private network and mount namespace where the built-in server's name is
# 127.0.0.1. Prints Markdown tables and draws bench/out/chart.png. Nothing here may set the
# clock: every tool runs without CAP_SYS_TIME, the others in query-only modes, chronyd with -x,
# and clocksync under a seccomp filter that makes setting the clock succeed without effect.
#   BENCH_ITERATIONS  runs per tool for wall time and peak memory (default 100; 5 at most for a
#                     tool that takes seconds); a tenth of it, 1 to 3, for each failure
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh
as_root "$@"

iterations=${BENCH_ITERATIONS:-100}
no_clock_right=(setpriv --inh-caps=-sys_time --bounding-set=-sys_time)
python=/usr/bin/python3
out=$PWD/bench/out

inside_namespace() {
    mount --make-rprivate /
    ip link set lo up
    dir=$(mktemp -d)
    chown _chrony: "$dir"
    chmod 0700 "$dir"
    printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$TIME_SERVER" >"$dir/hosts"
    printf 'hosts: files\n' >"$dir/nsswitch.conf"
    mount --bind "$dir/hosts" /etc/hosts
    mount --bind "$dir/nsswitch.conf" /etc/nsswitch.conf
    cat >"$dir/chrony.conf" <<EOF
local stratum 10
allow 127.0.0.1
bindaddress 127.0.0.1
port 123
cmdport 0
bindcmdaddress $dir/chronyd.sock
pidfile $dir/chronyd.pid
driftfile $dir/chrony.drift
EOF
    "${no_clock_right[@]}" chronyd -x -d -f "$dir/chrony.conf" >"$out/chronyd.log" 2>&1 &
    chronyd=$!
    trap 'kill $chronyd 2>/dev/null || true; rm -rf "$dir"' EXIT
    local tries=0
    until ss -Hlun 'sport = :123' | grep -q .; do
        kill -0 $chronyd || { cat "$out/chronyd.log" >&2; return 1; }
        ((++tries < 100)) || { echo "chronyd is not answering on port 123" >&2; return 1; }
        sleep 0.1
    done

    echo "Success path, $iterations runs per tool..." >&2
    "${no_clock_right[@]}" $python bench/measure.py served "$out" "$iterations" "$dir/chronyd.sock"

    kill $chronyd
    wait $chronyd || true
    if ss -Hlun 'sport = :123' | grep -q .; then
        echo "port 123 is still taken" >&2
        return 1
    fi
    echo "Failure paths..." >&2
    local runs=$((iterations / 10))
    runs=$((runs < 1 ? 1 : runs > 3 ? 3 : runs))
    "${no_clock_right[@]}" $python bench/measure.py unserved "$out" "$runs"
}

if [ "${1:-}" = --inside-namespace ]; then
    inside_namespace
    exit
fi

# chrony's package would start chronyd, which steers the clock: no service starts here.
install_packages_without_starting_services cmake make g++ binutils python3 iproute2 util-linux \
    time valgrind gnuplot-nox chrony ntpsec-ntpdig ntpsec-ntpdate rdate toybox
cmake --preset app >/dev/null
cmake --build --preset app
mkdir -p "$out"
export CLOCKSYNC=$PWD/build/app/clocksync
TIME_SERVER=$(sed -n 's/^CLOCKSYNC_TIME_SERVER:STRING=//p' build/app/CMakeCache.txt)
export TIME_SERVER

# The namespace ends with this child; its mounts and loopback go with it.
unshare --net --mount "$PWD/bench/run.sh" --inside-namespace

$python bench/measure.py report "$out" "$PWD" | tee "$out/table.md"
gnuplot <<EOF
set terminal pngcairo size 1000,440 font ",10"
set output "$out/chart.png"
set multiplot layout 1,2 title "clocksync and one-shot NTP clients, chronyd on loopback, log scales"
set style fill solid 0.8 border -1
set boxwidth 0.7
set logscale y
set grid ytics
set xtics rotate by 30 right noenhanced
set xrange [-0.6:*]
set bmargin 8
unset key
set title "wall time per run, median (ms)"
set yrange [0.3:20000]
plot "$out/chart.dat" using 0:2:xtic(1) with boxes linecolor rgb "#3b6ea5", \\
     "" using 0:2:(sprintf("%.4g", \$2)) with labels offset 0,0.7
set title "instructions per run (millions)"
set yrange [0.03:1000]
plot "$out/chart.dat" using 0:3:xtic(1) with boxes linecolor rgb "#c26a2e", \\
     "" using 0:3:(sprintf("%.3g", \$3)) with labels offset 0,0.7
unset multiplot
EOF
echo "Chart: $out/chart.png" >&2
