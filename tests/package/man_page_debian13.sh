#!/usr/bin/env bash
# The manual pages as Debian 13's man and groff 1.23 show them, checked as man_page.sh checks them
# on this machine: groff 1.23's man macros differ from 1.22's in how a page's own header and
# footer, and its adjustment, take effect. The check runs in a Debian 13 root of its own
# (debian_root.sh: made once in the build folder, each run on a throwaway layer of it).
#   man_page_debian13.sh PAGE ZH_CN_PAGE ROOT_DIR
set -eu
shopt -s inherit_errexit  # set -e holds in command substitutions too
here=$(dirname "$0")
. "$here/lib.sh"
. "$here/debian_root.sh"
# shellcheck disable=SC2034  # read by the functions of debian_root.sh
suite=trixie
require_tools flock mmdebstrap pivot_root setpriv unshare
[ "$(id -u)" -eq 0 ] || cannot_run_here "the Debian root of this check needs root"
page=$1 zh_page=$2 root=$3

make_debian_root "$root" groff-base locales-all man-db
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/share"
cp "$page" "$zh_page" "$here/lib.sh" "$here/man_page.sh" "$work/share/"
# shellcheck disable=SC2016  # expanded by the root's shell
in_debian_root "$root" "$work/run" "$work/share" bash -c 'groff --version | head -n 1
    exec bash /srv/work/man_page.sh "/srv/work/$1" "/srv/work/$2"' bash "$(basename "$page")" \
    "$(basename "$zh_page")"
