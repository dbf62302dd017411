#!/usr/bin/env bash
# Takes a screenshot of clocksync.exe's console window under Wine after a successful run, for the
# README: docs/screenshot.png, or the path given. Wine runs on a private X display (Xvfb) in a
# Chinese locale with a CJK console font, in a network, mount and process namespace of its own
# where the built-in server name is 127.0.0.1 and a small server there answers with this
# machine's time. Nothing here may set the clock: all of it runs without CAP_SYS_TIME, and Wine's
# SetSystemTime changes no clock anyway (it accepts a time within half a second of its own).
#   CLOCKSYNC_EXE  the .exe to show (default build/windows-app/clocksync.exe, built if missing);
#                  the server name is read from the CMakeCache.txt next to it
set -euo pipefail
here=$(dirname "$0")
# shellcheck source=scripts/lib.sh
. "$here/lib.sh"
as_root "$@"

display=:97
font_face='WenQuanYi Micro Hei Mono'  # fc-list's name for the monospaced face of wqy-microhei
font_px=20                            # cell height; FontSize below holds it in its high word
window_rows=4                         # rows the picture keeps: the three lines and a blank one
attempts=3
exe_in_wine='C:\clocksync\clocksync.exe'
python=/usr/bin/python3  # Debian's, installed below

# Answers every 48-byte request with this machine's time, rounded to the nearest whole second.
# The program sets the clock to the whole second it is sent, and Wine accepts that only within
# half a second of its own clock. Prints a line per reply, so the script can count the exchanges.
ntp_server='
import socket, struct, time
NTP_TO_UNIX = 2208988800
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind(("127.0.0.1", 123))
while True:
    request, client = sock.recvfrom(2048)
    if len(request) != 48:
        continue
    now = time.time()
    if 0.4 <= now % 1 < 0.5:
        # Rounded down so close to the half second, the time would be nearly half a second
        # behind by the time Wine compares it: wait for the half second and round up instead.
        time.sleep(0.51 - now % 1)
        now = time.time()
    seconds = round(now) + NTP_TO_UNIX
    reply = bytearray(48)
    reply[0] = 0x24                 # no leap second, version 4, mode 4 (server)
    reply[1] = 1                    # stratum 1
    reply[24:32] = request[40:48]   # originate: the request transmit time
    reply[32:36] = reply[40:44] = struct.pack(">I", seconds)  # receive, transmit; fraction 0
    sock.sendto(reply, client)
    print(seconds, flush=True)
'

# Reads the captured window (PPM) and prints its width and height, the first and last pixel
# row of the console's text area, and the text rows that hold anything but black. The text area
# is the black rectangle inside the frame Wine draws; its last column and bottom row stay empty.
window_layout='
import re, sys
cell = int(sys.argv[1])
data = sys.stdin.buffer.read()
header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
width, height = int(header[1]), int(header[2])
pixels = data[header.end():]
def black(x, y):
    at = 3 * (y * width + x)
    return pixels[at:at + 3] == b"\0\0\0"
bottom = max(y for y in range(height) if black(width // 2, y))
left = min(x for x in range(width) if black(x, bottom))
right = max(x for x in range(width) if black(x, bottom))
top = bottom
while top > 0 and black(right, top - 1):
    top -= 1
rows = set()
for y in range(top, bottom + 1):
    line = pixels[3 * (y * width + left):3 * (y * width + right + 1)]
    if line.count(0) != len(line):
        rows.add((y - top) // cell)
print(width, height, top, bottom, *sorted(rows))
'

# Runs a command the way the Chinese user's Wine runs: the prefix takes its code pages (936)
# from the locale, compiled into the work folder so the system's locales stay as they are.
in_chinese() {
    LANG=zh_CN.UTF-8 LC_ALL=zh_CN.UTF-8 LOCPATH="$work/locale" "$@"
}

served() {
    wc -l <"$scratch/server.log"
}

server_listening() {
    ss -Hlun 'sport = :123' | grep -q .
}

program_ended() {
    ! kill -0 "$program" 2>/dev/null
}

# Waits up to $1 tenths of a second for the command after it to succeed.
wait_for() {
    local tenths=$1
    shift
    until "$@" >/dev/null 2>&1; do
        ((tenths-- > 0)) || return 1
        sleep 0.1
    done
}

# One run of the program in its own console window. Leaves the capture in $scratch/window.png
# and its layout in $layout; succeeds when both exchanges were served and the window shows the
# three lines of a success (a refused clock shows two: the failure line and the prompt).
shoot() {
    local before window='' status=0
    before=$(served)
    in_chinese wineconsole "$exe_in_wine" </dev/null >>"$scratch/wine.log" 2>&1 &
    program=$!
    # The program asks twice within a moment of starting; Wine's first window takes longer.
    for ((tenths = 0; tenths < 150; tenths++)); do
        [ -n "$window" ] ||
            window=$(xdotool search --onlyvisible --class conhost.exe 2>/dev/null | head -n 1) ||
            true
        [ -n "$window" ] && (($(served) - before >= 2)) && break
        sleep 0.1
    done
    layout=''
    if [ -n "$window" ]; then
        sleep 1  # the prompt follows the second reply at once; let the console paint it
        import -silent -window "$window" "$scratch/window.png"
        layout=$(convert "$scratch/window.png" ppm:- | "$python" -c "$window_layout" "$font_px")
        # Enter, as a user would: the program ends by itself. The window goes with the key
        # press, so sending the key release fails; that is expected.
        xdotool key --window "$window" Return >/dev/null 2>&1 || true
    else
        echo "no console window appeared" >&2
    fi
    if wait_for 100 program_ended; then
        wait "$program" || status=$?
        ((status == 0)) || echo "the program ended with status $status" >&2
    else
        echo "the program did not end after Enter" >&2
        kill "$program" 2>/dev/null || true
    fi
    wait "$program" 2>/dev/null || true
    program=

    echo "exchanges served: $(($(served) - before)); window layout: $layout" >&2
    (($(served) - before == 2)) && [[ $layout =~ ^[0-9]+\ [0-9]+\ [0-9]+\ [0-9]+\ 0\ 1\ 2$ ]]
}

inside_namespace() {
    # Private from here on: /tmp (no wineserver or X server from outside can be reached, and
    # this run's files vanish with it), the loopback network, the host names and the time zone.
    mount --make-rprivate /
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    ip link set lo up
    scratch=/tmp/screenshot
    mkdir "$scratch"
    printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$CLOCKSYNC_SERVER" >"$scratch/hosts"
    printf 'hosts: files\n' >"$scratch/nsswitch.conf"
    mount --bind "$scratch/hosts" /etc/hosts
    mount --bind "$scratch/nsswitch.conf" /etc/nsswitch.conf
    # The window shows local time: Beijing time, as the program's users would see it.
    mount --bind /usr/share/zoneinfo/Asia/Shanghai /etc/localtime
    local field value
    while read -r field value; do
        if ((0x$value >> 25 & 1)); then  # bit 25: CAP_SYS_TIME
            echo "$field still holds the right to set the clock" >&2
            return 1
        fi
    done < <(grep -E '^Cap(Eff|Bnd):' /proc/$$/status)

    export DISPLAY=$display WINEPREFIX=$work/wine WINEDEBUG=-all XDG_CACHE_HOME=$scratch/cache
    # No Mono or Gecko offered, and no menu entries or file associations written for root.
    export WINEDLLOVERRIDES='mscoree,mshtml=;winemenubuilder.exe=d'
    program='' server='' xvfb=''
    trap 'cleanup' EXIT
    trap 'exit 1' INT TERM  # as the namespace's first process, only handled signals arrive

    Xvfb "$display" -nolisten tcp -screen 0 1024x768x24 -wr >"$scratch/xvfb.log" 2>&1 &
    xvfb=$!
    wait_for 100 xdpyinfo || { cat "$scratch/xvfb.log" >&2; return 1; }

    : >"$scratch/server.log"
    "$python" -c "$ntp_server" >>"$scratch/server.log" 2>"$scratch/server.err" &
    server=$!
    wait_for 100 server_listening ||
        { cat "$scratch/server.err" >&2; return 1; }

    # This namespace's own wineserver: it creates the program's sockets, so it has to see this
    # namespace's network. It serves every Wine process below and needs no pipes of ours.
    mkdir -p "$WINEPREFIX"
    in_chinese wineserver -p </dev/null >/dev/null 2>&1
    in_chinese wine wineboot -i </dev/null >>"$scratch/wine.log" 2>&1
    # Debian's Wine 8 does not load the fonts of fonts-wine where they are installed; it finds
    # them in the prefix. Marlett draws the caption buttons, Tahoma the caption.
    cp /usr/share/wine/fonts/{marlett,tahoma,tahomabd}.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
    mkdir -p "$WINEPREFIX/drive_c/clocksync"
    cp "$work/clocksync.exe" "$WINEPREFIX/drive_c/clocksync/clocksync.exe"
    # The console: the CJK font, 20 px high; 20 columns (Wine's least) for the longest line.
    # Wine makes it 20 rows high whatever it is told; the picture is cut to fit below. No window
    # manager runs, so Wine draws the frame and caption itself (Decorated=N). The caret does not
    # blink, so every capture shows it.
    cat >"$scratch/console.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Console]
"FaceName"="$font_face"
"FontSize"=dword:$(printf '%04x0000' "$font_px")
"WindowSize"=dword:$(printf '%04x0014' "$window_rows")
"ScreenBufferSize"=dword:$(printf '%04x0014' "$window_rows")

[HKEY_CURRENT_USER\\Software\\Wine\\X11 Driver]
"Decorated"="N"

[HKEY_CURRENT_USER\\Control Panel\\Desktop]
"CursorBlinkRate"="-1"
EOF
    in_chinese wine regedit /S 'Z:\tmp\screenshot\console.reg' </dev/null >>"$scratch/wine.log" 2>&1
    in_chinese wine reg query 'HKCU\Console' /v FaceName </dev/null 2>&1 | grep -q "$font_face" ||
        { echo "the console font was not set" >&2; return 1; }

    local attempt
    for ((attempt = 1; attempt <= attempts; attempt++)); do
        shoot && break
        cp "$scratch/window.png" "$work/failed-$attempt.png" 2>/dev/null || true
        echo "attempt $attempt did not show a success; its capture: $work/failed-$attempt.png" >&2
    done
    ((attempt <= attempts)) || return 1

    # The picture: the window down to its last row kept, then the frame's bottom edge.
    local width height top bottom
    read -r width height top bottom _ <<<"$layout"
    convert "$scratch/window.png" \
        \( -clone 0 -crop "${width}x$((top + window_rows * font_px))+0+0" +repage \) \
        \( -clone 0 -crop "${width}x$((height - bottom - 1))+0+$((bottom + 1))" +repage \) \
        -delete 0 -append -strip "$work/screenshot.png"
}

cleanup() {
    [ -z "$program" ] || kill "$program" 2>/dev/null || true
    in_chinese wineserver -k </dev/null >/dev/null 2>&1 || true
    for pid in $server $xvfb; do
        kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
}

if [ "${1:-}" = --inside-namespace ]; then
    work=$CLOCKSYNC_SCREENSHOT_WORK
    inside_namespace
    exit
fi

out=$(realpath -m -- "${1:-$here/../docs/screenshot.png}")
[ -z "${CLOCKSYNC_EXE:-}" ] || CLOCKSYNC_EXE=$(realpath -m -- "$CLOCKSYNC_EXE")
cd "$here/.."
install_packages wine wine64 fonts-wine xvfb x11-utils xdotool imagemagick fonts-wqy-microhei \
    fontconfig locales tzdata python3 iproute2 util-linux
exe=${CLOCKSYNC_EXE:-$PWD/build/windows-app/clocksync.exe}
if [ -z "${CLOCKSYNC_EXE:-}" ] && [ ! -f "$exe" ]; then
    install_packages cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
    cmake --workflow --preset windows-app
fi
[ -f "$exe" ] || { echo "no $exe" >&2; exit 1; }
# The server name the .exe was built with, from its build folder: never assumed here.
server_name=$(sed -n 's/^CLOCKSYNC_TIME_SERVER:[A-Z]*=//p' "$(dirname "$exe")/CMakeCache.txt")
[ -n "$server_name" ] || { echo "no CLOCKSYNC_TIME_SERVER next to $exe" >&2; exit 1; }
fc-list "$font_face" family | grep -q . || { echo "font '$font_face' missing" >&2; exit 1; }

work=$PWD/build/screenshot
case $work/ in
/tmp/*)
    echo "the namespace gets a private /tmp: run this from a checkout outside /tmp" >&2
    exit 1
    ;;
esac
mkdir -p "$work"
rm -f "$work"/failed-*.png "$work/screenshot.png"
cp "$exe" "$work/clocksync.exe"
if [ ! -f "$work/locale/zh_CN.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$work/locale"
    localedef -i zh_CN -f UTF-8 "$work/locale/zh_CN.UTF-8"
fi
[ "$(LOCPATH="$work/locale" LC_ALL=zh_CN.UTF-8 locale charmap 2>/dev/null)" = UTF-8 ] ||
    { echo "the zh_CN.UTF-8 locale in $work/locale does not work" >&2; exit 1; }

echo "Showing $exe, asking $server_name (127.0.0.1 in the namespace)..." >&2
# The namespace and every process in it end with this child (--pid, --kill-child).
CLOCKSYNC_SERVER=$server_name CLOCKSYNC_SCREENSHOT_WORK=$work \
    unshare --net --mount --pid --fork --mount-proc --kill-child \
    setpriv --inh-caps=-sys_time --bounding-set=-sys_time \
    "$PWD/scripts/screenshot.sh" --inside-namespace
install -D -m 0644 "$work/screenshot.png" "$out"
echo "Screenshot: $out" >&2
