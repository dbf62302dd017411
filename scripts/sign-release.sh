#!/usr/bin/env bash
# Signs the release that scripts/release.sh wrote, as a step of its own on the machine that holds
# the keys: the build stays keyless and reproducible.
#   scripts/sign-release.sh [DIST_DIR]        (default: dist/ of this repository)
#
# Authenticode on clocksync.exe inside the zip, when these are set:
#   CLOCKSYNC_SIGN_CERT            the certificate chain, PEM, the code-signing certificate first
#   CLOCKSYNC_SIGN_KEY             its key: a PEM file, or a PKCS#11 URI ("pkcs11:...")
#   CLOCKSYNC_SIGN_PKCS11_MODULE   with a PKCS#11 URI: the token's PKCS#11 module (.so)
#   CLOCKSYNC_SIGN_URL             the project's address, which the signature names
#   CLOCKSYNC_SIGN_PIN             optional: the token's PIN or the key file's passphrase (else
#                                  asked for on the terminal); passed to osslsigncode on a pipe
#   CLOCKSYNC_TIMESTAMP_URL        optional: an RFC 3161 time-stamp server
# OpenPGP, when CLOCKSYNC_GPG_KEY names a secret key in the caller's keyring (GNUPGHOME): an
# armoured detached signature of SHA256SUMS, SHA256SUMS.asc.
#
# Only what this checkout makes is signed. The release's build record must name the commit checked
# out here (HEAD, with nothing changed or untracked in the work tree); that commit is built again
# in a temporary folder, and every file must equal the rebuilt one (an .exe signed already is
# compared without its signature). No commit that a release names is checked out or run.
#   CLOCKSYNC_REBUILD_DIR          optional: the dist/ folder of a rebuild of this commit made
#                                  earlier by release.sh, compared with instead of building again
#
# The release folder is read once: its files are copied into a temporary folder, and only the
# copies are checked, compared, signed and summed. Nothing in it is run, and no name from it reaches
# a tool where it could be read as an option. SHA256SUMS is made again over the final files; the
# .deb is never touched. On any failure the release folder stays exactly as it was: the new files
# take the old ones' places at the end. Runs as its caller, whose keys these are; sudo only
# installs what is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
. "$repo/scripts/lib.sh"

stop() {
    echo "sign-release: $*" >&2
    exit 1
}

dist=${1:-$repo/dist}
version=$(sed -n 's/^project(clocksync VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
zip=clocksync-${version}-windows-x64.zip
deb=clocksync_${version}_amd64.deb

sign_exe=false
if [ -n "${CLOCKSYNC_SIGN_CERT:-}${CLOCKSYNC_SIGN_KEY:-}" ]; then
    if [ -z "${CLOCKSYNC_SIGN_CERT:-}" ] || [ -z "${CLOCKSYNC_SIGN_KEY:-}" ]; then
        stop "Authenticode needs both CLOCKSYNC_SIGN_CERT and CLOCKSYNC_SIGN_KEY"
    fi
    [ -n "${CLOCKSYNC_SIGN_URL:-}" ] ||
        stop "set CLOCKSYNC_SIGN_URL to the project's address, which the signature names"
    [ -f "$CLOCKSYNC_SIGN_CERT" ] || stop "no certificate chain at $CLOCKSYNC_SIGN_CERT"
    if [[ $CLOCKSYNC_SIGN_KEY == pkcs11:* ]]; then
        [ -f "${CLOCKSYNC_SIGN_PKCS11_MODULE:-}" ] ||
            stop "a PKCS#11 key needs CLOCKSYNC_SIGN_PKCS11_MODULE, the token's module"
    else
        [ -f "$CLOCKSYNC_SIGN_KEY" ] || stop "no key file at $CLOCKSYNC_SIGN_KEY"
    fi
    sign_exe=true
fi
sign_sums=false
[ -n "${CLOCKSYNC_GPG_KEY:-}" ] && sign_sums=true
$sign_exe || $sign_sums || stop "nothing to sign: set CLOCKSYNC_SIGN_CERT and CLOCKSYNC_SIGN_KEY \
(Authenticode), CLOCKSYNC_GPG_KEY (OpenPGP) or both; docs/releases.md, \"Signing a release\", says how"

# The PIN reaches osslsigncode on a pipe, never in an argument or another program's environment.
has_pin=false
if [ -n "${CLOCKSYNC_SIGN_PIN+set}" ]; then
    has_pin=true
    pin=$CLOCKSYNC_SIGN_PIN
    unset CLOCKSYNC_SIGN_PIN
fi

[ -d "$dist" ] || stop "no release folder $dist: make the release with scripts/release.sh first"
dist=$(cd "$dist" && pwd -P)

install_packages zip unzip osslsigncode git
[[ ${CLOCKSYNC_SIGN_KEY:-} == pkcs11:* ]] && install_packages libengine-pkcs11-openssl
$sign_sums && install_packages gnupg

# The commit checked out here is the only one signed: what runs below is exactly that commit's.
head=$(git -C "$repo" rev-parse --verify 'HEAD^{commit}') ||
    stop "git finds no commit checked out in $repo (above)"
changes=$(git -C "$repo" status --porcelain) || stop "git cannot read the work tree of $repo"
[ -z "$changes" ] || stop "$repo has changed or untracked files (git status): sign from a clean \
checkout of the release's tag"

umask 077
work=$(realpath -- "$(mktemp -d)")
placing=  # the file on its way into the release folder, removed if the script ends there
trap 'rm -rf "$work"; [ -z "$placing" ] || rm -f "$placing"' EXIT
release=$work/release  # the one copy of the release folder that everything below reads
signed=$work/signed    # the files that replace those in the release folder
mkdir "$release" "$signed"

# A name as release.sh writes them: no folder, nothing an option could start with.
plain_name='^[A-Za-z0-9][A-Za-z0-9._+~-]*$'
# The folder holds plain files alone, SHA256SUMS among them; what else it may hold, SHA256SUMS says.
declare -A present=()
while IFS= read -r entry; do
    name=${entry#? }
    [[ $entry == "f "* && $name =~ $plain_name ]] ||
        stop "$dist holds $name, which is not a plain file of a release: not signed"
    present[$name]=1
done < <(find "$dist" -mindepth 1 -maxdepth 1 -printf '%y %P\n')
[ -n "${present[SHA256SUMS]:-}" ] ||
    stop "$dist has no SHA256SUMS: make the release with scripts/release.sh"
cp -R -P -- "$dist/SHA256SUMS" "$release/"
if [ ! -f "$release/SHA256SUMS" ] || [ -L "$release/SHA256SUMS" ]; then
    stop "$dist/SHA256SUMS is not a plain file"
fi
grep -Evq "^[0-9a-f]{64}  ${plain_name:1:-1}\$" "$release/SHA256SUMS" &&
    stop "$dist/SHA256SUMS has a line that is not a sum and a file name of the release"
mapfile -t listed < <(cut -c67- "$release/SHA256SUMS")
declare -A is_listed=()
for name in "${listed[@]}"; do
    case $name in SHA256SUMS | SHA256SUMS.asc) stop "$dist/SHA256SUMS lists $name" ;; esac
    [ -z "${is_listed[$name]:-}" ] || stop "$dist/SHA256SUMS lists $name twice"
    [ -n "${present[$name]:-}" ] ||
        stop "$dist has no $name, which its SHA256SUMS lists: make the release again"
    is_listed[$name]=1
done
for name in "${!present[@]}"; do
    [ -n "${is_listed[$name]:-}" ] || [ "$name" = SHA256SUMS ] || [ "$name" = SHA256SUMS.asc ] ||
        stop "$dist holds $name, which its SHA256SUMS does not list: not signed"
done
for name in "$deb" "$zip"; do
    [ -n "${is_listed[$name]:-}" ] ||
        stop "$dist has no $name: make the release with scripts/release.sh"
done

# The one read of the release: a file swapped in the folder from here on is never signed. Whatever
# is no longer a plain file by now is copied as what it is, and refused below.
sources=()
for name in "${listed[@]}"; do sources+=("$dist/$name"); done
cp -R -P -- "${sources[@]}" "$release/" 2>"$work/copy.log" ||
    stop "the files of $dist cannot be read: $(head -n 1 "$work/copy.log")"
[ -z "$(find "$release" -mindepth 1 -maxdepth 1 ! -type f -printf x)" ] ||
    stop "$dist holds a file of the release that is not a plain file: not signed"
# Only what the build made is signed.
(cd "$release" && sha256sum --strict --quiet -c SHA256SUMS) ||
    stop "the files in $dist do not match its SHA256SUMS: make the release again"

# The zip holds what release.sh writes, in its order, before anything is taken out of it.
holds_zip_members() {  # ZIP
    [ "$(unzip -Z1 "$1" 2>/dev/null)" = "$(printf '%s\n' "${windows_zip_members[@]}")" ]
}
# The zip's members, in an empty FOLDER, as plain files and nothing else.
extract_zip() {  # ZIP FOLDER
    rm -rf "$2"
    mkdir "$2"
    (cd "$2" && TZ=UTC0 unzip -q "$1" >/dev/null 2>&1) || return 1
    [ "$(cd "$2" && find . -mindepth 1 -printf '%y %P\n' | LC_ALL=C sort)" = \
        "$(printf 'f %s\n' "${windows_zip_members[@]}" | LC_ALL=C sort)" ]
}
holds_zip_members "$release/$zip" || stop "$zip does not hold exactly \
${windows_zip_members[*]}, in that order, as release.sh writes it: not signed. $dist is unchanged."

# The commit and SOURCE_DATE_EPOCH that the build record names.
recorded() {  # FIELD
    sed -n "s/^$1: *//p; s/^ $1=\"\\(.*\\)\"\$/\\1/p" "$buildinfo" | head -n 1
}
buildinfo=$(printf '%s\n' "${listed[@]}" | grep '\.buildinfo$' | head -n 1 || true)
[ -n "$buildinfo" ] || stop "SHA256SUMS lists no .buildinfo: make the release with scripts/release.sh"
buildinfo=$release/$buildinfo
commit=$(recorded Git-Commit)
epoch=$(recorded SOURCE_DATE_EPOCH)
[[ $commit =~ ^[0-9a-f]{40}$ ]] || stop "${buildinfo##*/} names no commit: make the release again"
[[ $epoch =~ ^[0-9]+$ ]] || stop "${buildinfo##*/} names no SOURCE_DATE_EPOCH"
[ "$commit" = "$head" ] || stop "the release was built from $commit, and $repo has $head checked \
out: check out the release's tag, verify it (git tag -v) and sign from there. $dist is unchanged."

# The rebuild: handed over, or made here from this checkout, as release.sh makes any release.
if [ -n "${CLOCKSYNC_REBUILD_DIR:-}" ]; then
    [ -d "$CLOCKSYNC_REBUILD_DIR" ] || stop "no rebuild folder $CLOCKSYNC_REBUILD_DIR"
    rebuilt=$(cd "$CLOCKSYNC_REBUILD_DIR" && pwd -P)
    [ "$rebuilt" != "$dist" ] || stop "CLOCKSYNC_REBUILD_DIR is the release itself, not a rebuild"
    echo "Comparing with the rebuild of $head in $rebuilt, made earlier" >&2
else
    echo "Building $head again to compare (CLOCKSYNC_REBUILD_DIR hands over one made \
earlier)" >&2
    git clone -q --shared --no-checkout "$repo" "$work/rebuild"
    git -C "$work/rebuild" checkout -q --detach "$head"
    if ! SOURCE_DATE_EPOCH=$epoch "$work/rebuild/scripts/release.sh" >"$work/rebuild.log" 2>&1
    then
        tail -n 30 "$work/rebuild.log" >&2
        stop "the rebuild of $head failed (above). $dist is unchanged."
    fi
    rebuilt=$work/rebuild/dist
fi

# The zip as release.sh made it from one whose .exe is signed already: the signature left out and
# the .exe put back with its time and mode. Fails for any other zip.
unsigned_zip() {  # ZIP OUTPUT
    rm -f "$work/compared-signature"
    extract_zip "$1" "$work/compare" || return 1
    local exe=$work/compare/clocksync.exe
    osslsigncode extract-signature -in "$exe" -out "$work/compared-signature" >/dev/null 2>&1 ||
        return 1
    osslsigncode remove-signature -in "$exe" -out "$work/unsigned.exe" >/dev/null 2>&1 || return 1
    touch -r "$exe" "$work/unsigned.exe" && chmod --reference="$exe" "$work/unsigned.exe" &&
        mv "$work/unsigned.exe" "$exe" || return 1
    (cd "$work/compare" && write_zip "$2" "${windows_zip_members[@]}")
}
(cd "$rebuilt" && find . -maxdepth 1 -type f ! -name 'SHA256SUMS*' -printf '%P\n' | LC_ALL=C sort) \
    >"$work/rebuilt-files"
printf '%s\n' "${listed[@]}" | LC_ALL=C sort >"$work/released-files"
cmp -s "$work/released-files" "$work/rebuilt-files" || stop "the release holds \
$(paste -sd' ' "$work/released-files"), the rebuild of $head $(paste -sd' ' \
"$work/rebuilt-files"): not signed. $dist is unchanged."
for name in "${listed[@]}"; do
    cmp -s "$release/$name" "$rebuilt/$name" && continue
    [ "$name" = "$zip" ] && unsigned_zip "$release/$name" "$work/released.zip" &&
        cmp -s "$work/released.zip" "$rebuilt/$name" && continue
    stop "$name differs from the rebuild of $head ($rebuilt): it is not what the source makes, \
and is not signed. $dist is unchanged."
done
echo "Every file equals the rebuild of $head" >&2

if $sign_exe; then
    # The zip is made again as release.sh made it: the same order, times and modes.
    extract_zip "$release/$zip" "$work/zip" || stop "$zip cannot be unpacked. $dist is unchanged."
    exe=$work/zip/clocksync.exe
    if osslsigncode extract-signature -in "$exe" -out "$work/signature" >/dev/null 2>&1; then
        stop "clocksync.exe in $zip is signed already: make the release with scripts/release.sh"
    fi
    sign=(sign -h sha256 -n clocksync -i "$CLOCKSYNC_SIGN_URL"
        -certs "$CLOCKSYNC_SIGN_CERT" -key "$CLOCKSYNC_SIGN_KEY")
    [[ $CLOCKSYNC_SIGN_KEY == pkcs11:* ]] && sign+=(-pkcs11module "$CLOCKSYNC_SIGN_PKCS11_MODULE")
    [ -n "${CLOCKSYNC_TIMESTAMP_URL:-}" ] && sign+=(-ts "$CLOCKSYNC_TIMESTAMP_URL")
    $has_pin && sign+=(-readpass /dev/fd/3)
    if ! osslsigncode "${sign[@]}" -in "$exe" -out "$work/clocksync.exe" \
        3< <($has_pin && printf '%s' "$pin") >"$work/osslsigncode.log" 2>&1; then
        cat "$work/osslsigncode.log" >&2
        stop "osslsigncode could not sign clocksync.exe (above): does the key match the \
certificate, does the token take the PIN, does the time-stamp server answer? $dist is unchanged."
    fi
    touch -r "$exe" "$work/clocksync.exe"
    chmod --reference="$exe" "$work/clocksync.exe"
    mv "$work/clocksync.exe" "$exe"
    (cd "$work/zip" && write_zip "$signed/$zip" "${windows_zip_members[@]}")
fi

for name in "${listed[@]}"; do
    from=$release
    [ -f "$signed/$name" ] && from=$signed
    (cd "$from" && sha256sum -- "$name")
done >"$signed/SHA256SUMS"

if $sign_sums; then
    if ! gpg --batch --yes --local-user "$CLOCKSYNC_GPG_KEY" --armor --detach-sign \
        --output "$signed/SHA256SUMS.asc" -- "$signed/SHA256SUMS" 2>"$work/gpg.log"; then
        cat "$work/gpg.log" >&2
        stop "gpg could not sign SHA256SUMS (above): is $CLOCKSYNC_GPG_KEY a secret key in \
${GNUPGHOME:-~/.gnupg}? $dist is unchanged."
    fi
fi

# Each file takes the old one's place in one rename, with the mode release.sh gives; SHA256SUMS
# last.
for name in "$zip" SHA256SUMS.asc SHA256SUMS; do
    if [ -f "$signed/$name" ]; then
        placing=$dist/.signing-$name
        install -m 0644 "$signed/$name" "$placing"
        mv -f "$placing" "$dist/$name"
        placing=
    fi
done
# An older OpenPGP signature is of other sums now.
$sign_exe && ! $sign_sums && rm -f "$dist/SHA256SUMS.asc"

$sign_exe && echo "Authenticode: clocksync.exe in $zip, signed with $CLOCKSYNC_SIGN_KEY"
$sign_sums && echo "OpenPGP: SHA256SUMS.asc, signed with $CLOCKSYNC_GPG_KEY"
cat "$signed/SHA256SUMS"
