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
echo "$page renders without warnings"
