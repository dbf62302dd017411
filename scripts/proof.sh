# The proof suite's part of the test command: NTP peers and checkers from Debian, the sanitizer
# and fuzzing builds, and a watch on this machine's clock, which no test may move.

# The wall clock minus the boot-time clock, in seconds. Both run at the same rate, slewing
# included, so the difference moves only when someone sets the clock.
clock_offset() {
    local LC_ALL=C uptime rest now
    read -r uptime rest </proc/uptime
    now=$EPOCHREALTIME
    awk -v now="$now" -v up="$uptime" 'BEGIN { printf "%.3f\n", now - up }'
}

# Remembers the offset now and checks it again when the script exits, however it ends (lib.sh's
# at_exit), failing the run if the clock was set in between (by more than the 10 ms resolution of
# /proc/uptime allows).
watch_the_clock() {
    clock_offset_at_start=$(clock_offset)
    at_exit check_the_clock
}

check_the_clock() {
    local moved
    moved=$(awk -v a="$clock_offset_at_start" -v b="$(clock_offset)" \
        'BEGIN { d = b - a; if (d < 0) d = -d; printf "%.3f", d }')
    if awk -v d="$moved" 'BEGIN { exit !(d > 0.1) }'; then
        echo "FAILED: this machine's clock was set during the tests (moved by ${moved} s)" >&2
        return 1
    fi
    echo "This machine's clock was not set during the tests (offset moved ${moved} s)." >&2
}
