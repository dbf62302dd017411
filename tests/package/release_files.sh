#!/bin/sh
# What a user downloads: SHA256SUMS verifies the Debian packages (amd64, arm64, armhf) and the zip; the zip holds the .exe and its two texts,
# which Notepad on Windows 7 shows right (CRLF line ends, the README in UTF-8 with a BOM).
#   release_files.sh DIST_DIR VERSION
set -eu
. "$(dirname "$0")/lib.sh"
require_tools sha256sum unzip
dist=$1
version=$2
debs="clocksync_${version}_amd64.deb clocksync_${version}_arm64.deb clocksync_${version}_armhf.deb"
zip=clocksync-${version}-windows-x64.zip
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$dist" && sha256sum --strict -c SHA256SUMS) || fail "SHA256SUMS does not verify"
listed=$(awk '{ print $2 }' "$dist/SHA256SUMS" | LC_ALL=C sort | tr '\n' ' ')
[ "$listed" = "$zip $debs " ] || fail "SHA256SUMS lists: $listed"

unzip -q "$dist/$zip" -d "$work"
contents=$(cd "$work" && find . | LC_ALL=C sort | tr '\n' ' ')
[ "$contents" = ". ./LICENSE.txt ./README.txt ./clocksync.exe " ] || fail "the zip holds: $contents"

for text in README.txt LICENSE.txt; do
    # Every line ends in CR LF: no LF without its CR before it.
    if tr -d '\r' <"$work/$text" | cmp -s - "$work/$text"; then
        fail "$text has no CR LF line ends"
    fi
    [ "$(grep -c '' "$work/$text")" = "$(grep -c "$(printf '\r')\$" "$work/$text")" ] ||
        fail "$text has a line that does not end in CR LF"
done
[ "$(head -c 3 "$work/README.txt" | od -An -tx1 | tr -d ' ')" = efbbbf ] ||
    fail "README.txt does not start with a UTF-8 byte-order mark"
iconv -f UTF-8 -t UTF-16 "$work/README.txt" >/dev/null || fail "README.txt is not UTF-8"
for words in "使用方法" "How to use it" "clocksync $version" "SHA256SUMS" "按 Enter 关闭窗口" \
    "数字签名" "Digital Signatures"; do
    grep -qF "$words" "$work/README.txt" || fail "README.txt does not say \"$words\""
done
grep -q "MIT License" "$work/LICENSE.txt" || fail "LICENSE.txt is not the MIT license"
echo "$zip and $debs verify; the zip holds the .exe and its texts as Windows reads them"
