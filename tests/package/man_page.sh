#!/bin/sh
# The manual page renders without a warning from man or groff, and shows the program's own lines.
#   man_page.sh PAGE
set -eu
. "$(dirname "$0")/lib.sh"
require_tools man groff
page=$1

warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "warnings rendering $page:
$warnings"

shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
for section in NAME SYNOPSIS DESCRIPTION OUTPUT "EXIT STATUS" ENVIRONMENT NOTES SECURITY \
    "SEE ALSO"; do
    printf '%s\n' "$shown" | grep -qx "$section" || fail "no section $section"
done
for line in "系统时间校准完成!" "校准失败, 请自行解决" "按 Enter 关闭窗口"; do
    printf '%s\n' "$shown" | sed 's/^ *//' | grep -qxF "$line" ||
        fail "the line \"$line\" is not shown"
done
# Promises worth keeping, read as the page shows them: lines joined, words split at line ends whole.
flat=$(printf '%s\n' "$shown" | sed -e ':a' -e '/‐$/{N;s/‐\n *//;ba' -e '}' | tr '\n' ' ' |
    sed 's/  */ /g')
for promise in "Only the system clock is set, not the hardware clock" "hwclock --systohc" \
    "Started as root without CAP_SETUID and CAP_SETGID" "it goes on as uid 0" \
    "it gives up whatever capabilities it still can" "and the resolver's files" \
    "the time zone (TZ, /etc/localtime" "never in the program itself" \
    "an answer held past that time" "the right to set the clock could not be given up" \
    "it becomes its own system account _clocksync"; do
    printf '%s\n' "$flat" | grep -qF -- "$promise" || fail "the page does not say \"$promise\""
done
echo "$page renders without warnings"
