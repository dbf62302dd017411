#!/usr/bin/env bash
# The manual pages, English and Simplified Chinese, render at every width from 1 to 200 columns in
# bounded time, without a warning from man or groff where every line can be adjusted, and show their
# sections, the program's own lines and the promises worth keeping, with a header and a footer whose
# parts never run together, no stray space in their Chinese text, no line that ends in an opening
# bracket or starts with a closing mark, no number parted from what it counts and no tied name
# broken.
#   man_page.sh PAGE ZH_CN_PAGE
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
. "$(dirname "$0")/lib.sh"
require_tools man groff timeout xargs
page=$1
zh_page=$2

warnings=$(mktemp)
widths=$(mktemp -d)
trap 'rm -rf "$warnings" "$widths"' EXIT

# The page as man shows it, 80 columns wide unless told; a warning from man or groff fails.
render() {  # PAGE [WIDTH]
    text=$(LC_ALL=C.UTF-8 MANWIDTH=${2:-80} man --warnings -E UTF-8 -l "$1" 2>"$warnings")
    [ ! -s "$warnings" ] || fail "warnings rendering $1 ${2:-80} columns wide:
$(cat "$warnings")"
    [ -n "$text" ] || fail "man shows nothing of $1"
    printf '%s\n' "$text"
}

# The page at every width from 1 to 200 columns, rendered a few at a time into $widths/PAGE/WIDTH.*:
# the text, man's and groff's messages, and the exit status, 124 when the rendering did not end
# within 20 seconds (groff 1.22.4's troff spins for ever on some lines of Chinese it cannot break;
# col, which man pipes it through, has crashed on wide characters drawn over others).
first_width=1 last_width=200
render_widths() {  # PAGE
    dir=$widths/$(basename "$1")
    mkdir -p "$dir"
    # shellcheck disable=SC2016  # expanded by the shell that xargs starts
    seq "$first_width" "$last_width" | xargs -P 8 -n 1 bash -c 'status=0
        LC_ALL=C.UTF-8 MANWIDTH=$3 timeout 20 man --warnings -E UTF-8 -l "$1" >"$2/$3.txt" \
            2>"$2/$3.err" || status=$?
        echo $status >"$2/$3.status"' bash "$1" "$dir"
}

# Every rendering ends and shows the page; from 60 columns up, where every line can be adjusted, none
# warns. No width leaves a line ending in an opening bracket or quotation mark, or starting with a
# mark that closes or follows what it belongs to: Chinese is set so at any width.
check_widths() {  # PAGE
    # shellcheck disable=SC1111  # the quotation marks are the text's own
    opening="（【《「“‘" closing="，。、；：？！）】》」”’"
    render_widths "$1"
    dir=$widths/$(basename "$1")
    width=$first_width
    while [ "$width" -le "$last_width" ]; do
        status=$(cat "$dir/$width.status")
        [ "$status" != 124 ] || fail "rendering $1 $width columns wide does not end"
        [ "$status" = 0 ] || fail "man fails on $1 $width columns wide: $(cat "$dir/$width.err")"
        [ -s "$dir/$width.txt" ] || fail "man shows nothing of $1 $width columns wide"
        [ "$width" -lt 60 ] || [ ! -s "$dir/$width.err" ] || fail "warnings rendering $1 $width \
columns wide:
$(cat "$dir/$width.err")"
        status=0
        bad=$(sed 's/^ *//' "$dir/$width.txt" |
            LC_ALL=C.UTF-8 grep -nP "[$opening]\$|^[$closing]") || status=$?
        case $status in
            1) ;;
            0) fail "$1 breaks a line at a bracket or mark $width columns wide:
$bad" ;;
            *) fail "grep -P cannot search the text of $1" ;;
        esac
        width=$((width + 1))
    done
}

# Chinese is written without spaces but beside Latin letters and digits: a space that a source line's
# end or a macro leaves between two Chinese characters, or beside a full-width punctuation mark,
# shows as a gap. Lines break elsewhere at each width, so the page is read at every width from 60
# columns up (check_widths rendered them). The time's pattern "年-月-日 时:分:秒" has its space.
check_spacing() {  # PAGE
    # shellcheck disable=SC1111  # the quotation marks are the text's own
    marks="，。、；：？！（）【】《》「」“”‘’…—"
    width=60
    while [ "$width" -le "$last_width" ]; do
        text=$(cat "$widths/$(basename "$1")/$width.txt")
        width=$((width + 1))
        status=0
        gaps=$(printf '%s\n' "$text" | sed -e 's/^ *//' -e 's/年-月-日 时:分:秒//' |
            LC_ALL=C.UTF-8 grep -nP "[$marks] | [$marks]|\p{Han} \p{Han}") || status=$?
        case $status in
            1) ;;
            0) fail "$1 shows a space beside Chinese text at $((width - 1)) columns:
$gaps" ;;
            *) fail "grep -P cannot search the text of $1" ;;
        esac
    done
}

# A number and its unit, and a name of words tied together on the page, share a line at every width
# (a line too narrow for them runs over). A line that ends in a number may not be followed by one
# that starts with a unit; each name is counted on the lines as shown and in the text with every
# space and line end taken out: a name broken across lines is only in the second count.
check_ties() {  # PAGE UNITS NAME...
    tied_page=$1 units=$2
    shift 2
    dir=$widths/$(basename "$tied_page")
    width=$first_width
    while [ "$width" -le "$last_width" ]; do
        text=$dir/$width.txt
        parted=$(LC_ALL=C.UTF-8 awk -v units="^($units)" '{ sub(/^ +/, "") }
            ended && $0 ~ units { print NR - 1 ": " last " / " $0 }
            { ended = /[0-9]$/; last = $0 }' "$text")
        [ -z "$parted" ] || fail "$tied_page parts a number from its unit $width columns wide:
$parted"
        for name in "$@"; do
            whole=$(grep -oF -- "$name" "$text" | wc -l)
            all=$(tr -d ' \n' <"$text" | grep -oF -- "$(printf '%s' "$name" | tr -d ' ')" | wc -l)
            [ "$all" -gt 0 ] || fail "$tied_page does not show \"$name\" $width columns wide"
            [ "$whole" = "$all" ] || fail "$tied_page breaks \"$name\" across lines $width columns wide \
($((all - whole)) of $all)"
        done
        width=$((width + 1))
    done
}

# The header and the footer at every width: each part whole and two columns at least from the next,
# or left out where the line has no room for it (the middle part first, then the right-hand one);
# from 60 columns up all three show. Parts drawn over each other match neither.
frame_line() {  # PAGE WIDTH WHAT LINE LEFT MIDDLE RIGHT
    if [ "$2" -ge 60 ]; then
        pattern="$5 {2,}$6 {2,}$7"
    else
        pattern="$5( {2,}$6)?( {2,}$7)?"
    fi
    printf '%s\n' "$4" | LC_ALL=C.UTF-8 grep -qxP -- "$pattern" ||
        fail "$1's $3 reads \"$4\" $2 columns wide"
}
check_frame() {  # PAGE MIDDLE_OF_HEADER
    dir=$widths/$(basename "$1")
    width=$first_width
    while [ "$width" -le "$last_width" ]; do
        text=$dir/$width.txt
        frame_line "$1" "$width" header "$(grep -m 1 . "$text")" 'CLOCKSYNC\(8\)' "$2" \
            'CLOCKSYNC\(8\)'
        frame_line "$1" "$width" footer "$(grep . "$text" | tail -n 1)" 'clocksync [0-9][0-9.]*' \
            '[0-9]{4}-[0-9]{2}-[0-9]{2}' 'CLOCKSYNC\(8\)'
        width=$((width + 1))
    done
}

# Every section heading is a line of its own, and so is each of the program's lines.
check_lines() {  # SHOWN PAGE SECTION...
    lines=$1 name=$2
    shift 2
    for section in "$@"; do
        printf '%s\n' "$lines" | grep -qx "$section" || fail "$name has no section $section"
    done
    for line in "系统时间校准完成!" "校准失败, 请自行解决" "按 Enter 关闭窗口"; do
        printf '%s\n' "$lines" | sed 's/^ *//' | grep -qxF "$line" ||
            fail "$name does not show the line \"$line\""
    done
}

shown=$(render "$page")
check_lines "$shown" "$page" NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" ENVIRONMENT NOTES \
    SECURITY "SEE ALSO"
# Promises worth keeping, read as the page shows them: lines joined, words split at line ends whole.
flat=$(printf '%s\n' "$shown" | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}' | tr '\n' ' ' |
    sed 's/  */ /g')
for promise in "Only the system clock is set, not the hardware clock" "hwclock --systohc" \
    "Started as root without CAP_SETUID and CAP_SETGID" "it goes on as uid 0" \
    "it gives up whatever capabilities it still can" "and the resolver's files" \
    "the time zone (TZ, /etc/localtime" "never in the program itself" \
    "an answer held past that time" "the right to set the clock could not be given up" \
    "it becomes its own system account _clocksync" "usually a CR2032 coin cell" \
    "Windows keeps the hardware clock in local time, Linux in UTC" "timedatectl set-local-rtc 1" \
    "RealTimeIsUniversal"; do
    printf '%s\n' "$flat" | grep -qF -- "$promise" || fail "$page does not say \"$promise\""
done
check_widths "$page"
check_frame "$page" "System Administration"
check_spacing "$page"
# The port is the one the page was built with.
port=$(printf '%s\n' "$flat" | grep -oP 'over UDP and IPv4, port \K[0-9]+') ||
    fail "$page does not name the server's port"
check_ties "$page" "seconds|milliseconds|bytes|hours" "2026-3-7 9:5:7" "2036-02-07 06:28:16" \
    "Pi 1" "Pi 2" "Pi 3" "Zero W" "port $port" "era 0" "uid 0" "Debian 12" "8 hours"

shown=$(render "$zh_page")
check_lines "$shown" "$zh_page" 名称 概述 描述 输出 退出状态 环境变量 注意 安全 参见
# Chinese lines break between any two characters: the promises are read with every space and line
# end taken out, of the page and of the promise alike.
flat=$(printf '%s\n' "$shown" | tr -d ' \n')
for promise in "只设置系统时钟，不设置硬件时钟" "hwclock --systohc" \
    "以不带 CAP_SETUID 和 CAP_SETGID 的 root 身份启动时" "它以 uid 0 的身份" \
    "它会放弃仍能放弃的一切能力" "和解析器的配置文件" "时区（TZ、/etc/localtime" \
    "从不在程序本身中运行" "回复超过时限才被处理" "但这项权限没能放弃" \
    "它切换为自己的系统账户 _clocksync" "通常是一颗 CR2032 纽扣电池" \
    "Windows 把硬件时钟当作本地时间，Linux 则当作 UTC" "timedatectl set-local-rtc 1" \
    "RealTimeIsUniversal" "服务器的该端口无程序监听时"; do
    printf '%s\n' "$flat" | grep -qF -- "$(printf '%s' "$promise" | tr -d ' ')" ||
        fail "$zh_page does not say \"$promise\""
done
check_widths "$zh_page"
check_frame "$zh_page" "系统管理命令"
check_spacing "$zh_page"
# A Chinese word may break between its characters, as Chinese does: a number is tied to the first
# of what it counts (第 0 纪|元).
check_ties "$zh_page" "秒|毫秒|字节|年|位|纪|端|小时" "2026-3-7 9:5:7" "2036-02-07 06:28:16" \
    "Raspberry Pi OS" "Debian 12" "uid 0" "hwclock --systohc" "64 位 PC" "Pi 1" "Pi 2" "Pi 3" \
    "Zero W" "第 0 纪" "UDP $port 端" "8 小" "timedatectl set-local-rtc 1"
echo "$page and $zh_page render at every width from $first_width to $last_width columns, without warnings" \
    "from 60 columns up, stray spaces, lines broken at a bracket, numbers parted from their units" \
    "or tied names broken"
