#!/usr/bin/env bash
# What the linker put into a program that is not this project's own, from its link map (GNU ld's
# -Map): every archive a member was taken from and every object file loaded, outside the build.
#   linked-code.sh files MAP             each such file, once: PACKAGE FILE
#   linked-code.sh notices MAP           the copyright file of each package that owns one, whole
#   linked-code.sh static-built-using MAP   the field's value: the source packages of the archives
# Each file must belong to an installed Debian package: otherwise this fails, naming the file, so
# that no library enters a release without its notice. The notices need that package's copyright
# file too; the field does not, and is made where /usr/share/doc is left out (dpkg's path-exclude
# in chroots and images).
set -euo pipefail

stop() {
    echo "linked-code: $*" >&2
    exit 1
}

[ $# -eq 2 ] || stop "usage: linked-code.sh files|notices|static-built-using MAP"
what=$1
map=$2
[ -f "$map" ] || stop "no link map $map"

# An "archive(member)" line at the start of a line names a member taken; "LOAD file" lines name
# every input. The map's headings are left alone: ld writes them in the builder's language.
# Relative paths are the build's own objects and archives; shared libraries are not copied in.
linked_files() {
    {
        sed -n 's/^\(\/[^( ]*\.a\)(.*/\1/p' "$map"
        sed -n 's/^LOAD \(\/.*\.o\)$/\1/p' "$map"
    } | while read -r file; do realpath -e "$file"; done | LC_ALL=C sort -u
}

# Each file with the package that owns it, asked of dpkg at once.
owners_of() {  # FILE...
    local found
    found=$(dpkg-query -S -- "$@" 2>/dev/null || true)
    for file in "$@"; do
        owner=$(printf '%s\n' "$found" | awk -v f="$file" \
            '{ p = $1; $1 = ""; if (substr($0, 2) == f) { sub(/:.*/, "", p); print p; exit } }')
        [ -n "$owner" ] || stop "$file is linked in, but no installed Debian package owns it: \
its notice cannot be found"
        [ "$what" = static-built-using ] || [ -f "/usr/share/doc/$owner/copyright" ] ||
            stop "$file is linked in, but its package $owner has no /usr/share/doc/$owner/copyright"
        echo "$owner $file"
    done
}

linked=$(linked_files)
[ -n "$linked" ] || stop "$map names no linked library or object: is it a link map?"
mapfile -t files <<<"$linked"
owned=$(owners_of "${files[@]}") || exit 1
packages=$(printf '%s\n' "$owned" | cut -d' ' -f1 | LC_ALL=C sort -u)
case $what in
files)
    printf '%s\n' "$owned"
    ;;
notices)
    previous=
    for package in $packages; do
        version=$(dpkg-query -W -f='${Version}' "$package")
        copyright=/usr/share/doc/$package/copyright
        printf '%s\n' "========================================================================" \
            "$package $version" \
            "========================================================================" \
            "Linked in from it:"
        printf '%s\n' "$owned" | awk -v p="$package" '$1 == p { n = split($2, a, "/"); print "  " a[n] }'
        printf '\n'
        if [ -n "$previous" ] && cmp -s "$copyright" "/usr/share/doc/$previous/copyright"; then
            printf 'Its copyright file is the same as that of %s, above.\n\n' "$previous"
            continue
        fi
        # Whole and as shipped, with a final line end whatever the file's own.
        sed -e '$a\' "$copyright"
        printf '\n'
        previous=$package
    done
    ;;
static-built-using)
    printf '%s\n' "$owned" | awk '$2 ~ /\.a$/ { print $1 }' | LC_ALL=C sort -u |
        while read -r package; do
            dpkg-query -W -f='${source:Package} (= ${source:Version})\n' "$package"
        done | LC_ALL=C sort -u | paste -sd, - | sed 's/,/, /g'
    ;;
*)
    stop "unknown request $what"
    ;;
esac
