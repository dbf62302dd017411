#!/usr/bin/env bash
# Signs the release that scripts/release.sh wrote, as a step of its own on the machine that holds
# the keys: the build stays keyless and reproducible.
#   scripts/sign-release.sh [DIST_DIR]        (default: dist/ of this repository)
#
# Authenticode on clocksync.exe inside each Windows zip (x64 and x86), when these are set:
#   CLOCKSYNC_SIGN_CERT            the certificate chain, PEM, the code-signing certificate first;
#                                  without CLOCKSYNC_SIGN_KEY, the publisher whose signature an
#                                  .exe signed already must carry (checked, not signed with)
#   CLOCKSYNC_SIGN_KEY             its key: a PEM file, or a PKCS#11 URI ("pkcs11:...")
#   CLOCKSYNC_SIGN_PKCS11_MODULE   with a PKCS#11 URI: the token's PKCS#11 module (.so)
#   CLOCKSYNC_SIGN_URL             the project's address, which the signature names
#   CLOCKSYNC_SIGN_PIN             optional: the token's PIN or the key file's passphrase (else
#                                  asked for on the terminal); passed to osslsigncode on a pipe
#   CLOCKSYNC_TIMESTAMP_URL        optional: an RFC 3161 time-stamp server
#   CLOCKSYNC_TSA_CHAIN            with a time stamp: the time-stamp authority's certificate chain,
#                                  PEM, in the order its time stamps carry it; the one authority
#                                  whose time stamp a signature may carry, in both steps
# OpenPGP, when CLOCKSYNC_GPG_KEY names a secret key in the caller's keyring (GNUPGHOME): an
# armoured detached signature of SHA256SUMS, SHA256SUMS.asc.
#
# Only what this checkout makes is signed. The release's build record must name the commit checked
# out here (HEAD, with nothing changed or untracked in the work tree); that commit is built again
# in a temporary folder, and every file must equal the rebuilt one. A zip whose .exe is signed
# already must equal the rebuilt zip whose .exe carries exactly that signature, made by the
# publisher CLOCKSYNC_SIGN_CERT names in the one form this script's Authenticode step makes, with
# a time stamp only of the authority CLOCKSYNC_TSA_CHAIN names (scripts/check-authenticode.py).
# No commit that a release names is checked out or run.
#   CLOCKSYNC_REBUILD_DIR          optional: the dist/ folder of a rebuild of this commit made
#                                  earlier by release.sh, compared with instead of building again
#
# The release folder is read once: its files are copied into a temporary folder, and only the
# copies are checked, compared, signed and summed. Nothing in it is run, no name from it reaches
# a tool where it could be read as an option, and none is printed as it is. SHA256SUMS is made
# again over the final files; the .deb is never touched. On any failure the release folder stays
# exactly as it was: the new files take the old ones' places at the end, after which the folder is
# checked against them; exit status 0 means the folder, as it is then, verifies. Runs as its
# caller, whose keys these are; sudo only installs what is missing.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/lib.sh
. "$repo/scripts/lib.sh"

stop() {
    echo "sign-release: $*" >&2
    exit 1
}
# A name or path as it may reach a terminal: quoted as the shell quotes it, every control
# character and every byte outside ASCII escaped.
shown() {
    LC_ALL=C printf '%q' "$1"
}
shown_names() {  # NAME...: one line, a space between names
    local names
    names=$(for name in "$@"; do shown "$name"; echo; done)
    printf '%s' "${names//$'\n'/ }"
}
# A tool's messages, which may quote such names: control characters shown as ^X, other bytes
# outside ASCII as M-x.
shown_log() {
    LC_ALL=C cat -v -- "$@" >&2
}

dist=${1:-$repo/dist}
version=$(sed -n 's/^project(clocksync VERSION \([0-9.]*\) .*/\1/p' "$repo/CMakeLists.txt")
zips=()
declare -A is_zip=()
for arch in "${windows_architectures[@]}"; do
    zips+=("clocksync-${version}-windows-$arch.zip")
    is_zip[${zips[-1]}]=1
done
deb=clocksync_${version}_amd64.deb

# CLOCKSYNC_SIGN_CERT with its key signs the .exe; alone, it names the publisher whose signature
# an .exe signed already must carry.
sign_exe=false
check_publisher=false
if [ -n "${CLOCKSYNC_SIGN_KEY:-}" ]; then
    [ -n "${CLOCKSYNC_SIGN_CERT:-}" ] ||
        stop "Authenticode needs both CLOCKSYNC_SIGN_CERT and CLOCKSYNC_SIGN_KEY"
    [ -n "${CLOCKSYNC_SIGN_URL:-}" ] ||
        stop "set CLOCKSYNC_SIGN_URL to the project's address, which the signature names"
    if [[ $CLOCKSYNC_SIGN_KEY == pkcs11:* ]]; then
        [ -f "${CLOCKSYNC_SIGN_PKCS11_MODULE:-}" ] ||
            stop "a PKCS#11 key needs CLOCKSYNC_SIGN_PKCS11_MODULE, the token's module"
    else
        [ -f "$CLOCKSYNC_SIGN_KEY" ] || stop "no key file at $(shown "$CLOCKSYNC_SIGN_KEY")"
    fi
    sign_exe=true
elif [ -n "${CLOCKSYNC_SIGN_CERT:-}" ]; then
    check_publisher=true
fi
if [ -n "${CLOCKSYNC_SIGN_CERT:-}" ]; then
    [ -f "$CLOCKSYNC_SIGN_CERT" ] || stop "no certificate chain at $(shown "$CLOCKSYNC_SIGN_CERT")"
fi
# A time stamp is taken only from the authority named, in either step.
if [ -n "${CLOCKSYNC_TSA_CHAIN:-}" ]; then
    [ -f "$CLOCKSYNC_TSA_CHAIN" ] ||
        stop "no time-stamp authority's chain at $(shown "$CLOCKSYNC_TSA_CHAIN")"
fi
if $sign_exe && [ -n "${CLOCKSYNC_TIMESTAMP_URL:-}" ] && [ -z "${CLOCKSYNC_TSA_CHAIN:-}" ]; then
    stop "a time stamp needs CLOCKSYNC_TSA_CHAIN, the certificate chain of the time-stamp \
authority (PEM), whose time stamp alone the signature may carry"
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

[ -d "$dist" ] ||
    stop "no release folder $(shown "$dist"): make the release with scripts/release.sh first"
dist=$(cd "$dist" && pwd -P)
shown_dist=$(shown "$dist")
shown_repo=$(shown "$repo")

install_packages zip unzip osslsigncode openssl git python3 python3-asn1crypto
[[ ${CLOCKSYNC_SIGN_KEY:-} == pkcs11:* ]] && install_packages libengine-pkcs11-openssl
$sign_sums && install_packages gnupg

# The commit checked out here is the only one signed: what runs below is exactly that commit's.
head=$(git -C "$repo" rev-parse --verify 'HEAD^{commit}') ||
    stop "git finds no commit checked out in $shown_repo (above)"
changes=$(git -C "$repo" status --porcelain) || stop "git cannot read the work tree of $shown_repo"
[ -z "$changes" ] || stop "$shown_repo has changed or untracked files (git status): sign from a \
clean checkout of the release's tag"

umask 077
work=$(realpath -- "$(mktemp -d)")
placing=  # the file on its way into the release folder, removed if the script ends there
trap 'rm -rf "$work"; [ -z "$placing" ] || rm -f "$placing"' EXIT
release=$work/release  # the one copy of the release folder that everything below reads
signed=$work/signed    # the files that replace those in the release folder
mkdir "$release" "$signed"

# A name as release.sh writes them: no folder, nothing an option could start with.
plain_name='^[A-Za-z0-9][A-Za-z0-9._+~-]*$'
# The folder's entries into present[]: plain files alone, named as release.sh names them. find
# ends each with a NUL, the one byte besides "/" that no name holds.
declare -A present=()
list_release_folder() {
    present=()
    local entry name
    while IFS= read -r -d '' entry; do
        name=${entry#? }
        [[ $name != *[[:cntrl:]]* ]] || stop "$shown_dist holds $(shown "$name"), a name with a \
control character: not signed"
        [[ $entry == "f "* && $name =~ $plain_name ]] ||
            stop "$shown_dist holds $(shown "$name"), which is not a plain file of a release"
        present[$name]=1
    done < <(find "$dist" -mindepth 1 -maxdepth 1 -printf '%y %P\0')
}
# The folder holds SHA256SUMS; what else it may hold, SHA256SUMS says.
list_release_folder
[ -n "${present[SHA256SUMS]:-}" ] ||
    stop "$shown_dist has no SHA256SUMS: make the release with scripts/release.sh"
cp -R -P -- "$dist/SHA256SUMS" "$release/"
if [ ! -f "$release/SHA256SUMS" ] || [ -L "$release/SHA256SUMS" ]; then
    stop "$shown_dist/SHA256SUMS is not a plain file"
fi
grep -Evq "^[0-9a-f]{64}  ${plain_name:1:-1}\$" "$release/SHA256SUMS" &&
    stop "$shown_dist/SHA256SUMS has a line that is not a sum and a file name of the release"
mapfile -t listed < <(cut -c67- "$release/SHA256SUMS")
declare -A is_listed=()
for name in "${listed[@]}"; do
    case $name in SHA256SUMS | SHA256SUMS.asc) stop "$shown_dist/SHA256SUMS lists $name" ;; esac
    [ -z "${is_listed[$name]:-}" ] || stop "$shown_dist/SHA256SUMS lists $name twice"
    [ -n "${present[$name]:-}" ] ||
        stop "$shown_dist has no $name, which its SHA256SUMS lists: make the release again"
    is_listed[$name]=1
done
for name in "${!present[@]}"; do
    [ -n "${is_listed[$name]:-}" ] || [ "$name" = SHA256SUMS ] || [ "$name" = SHA256SUMS.asc ] ||
        stop "$shown_dist holds $name, which its SHA256SUMS does not list: not signed"
done
for name in "$deb" "${zips[@]}"; do
    [ -n "${is_listed[$name]:-}" ] ||
        stop "$shown_dist has no $name: make the release with scripts/release.sh"
done

# The one read of the release: a file swapped in the folder from here on is never signed. Whatever
# is no longer a plain file by now is copied as what it is, and refused below.
sources=()
for name in "${listed[@]}"; do sources+=("$dist/$name"); done
cp -R -P -- "${sources[@]}" "$release/" 2>"$work/copy.log" ||
    stop "the files of $shown_dist cannot be read: $(head -n 1 "$work/copy.log" | LC_ALL=C cat -v)"
[ -z "$(find "$release" -mindepth 1 -maxdepth 1 ! -type f -printf x)" ] ||
    stop "$shown_dist holds a file of the release that is not a plain file: not signed"
# Only what the build made is signed.
(cd "$release" && sha256sum --strict --quiet -c SHA256SUMS) ||
    stop "the files in $shown_dist do not match its SHA256SUMS: make the release again"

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
for zip in "${zips[@]}"; do
    holds_zip_members "$release/$zip" || stop "$zip does not hold exactly \
${windows_zip_members[*]}, in that order, as release.sh writes it: not signed. $shown_dist is \
unchanged."
done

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
[ "$commit" = "$head" ] || stop "the release was built from $commit, and $shown_repo has $head \
checked out: check out the release's tag, verify it (git tag -v) and sign from there. $shown_dist \
is unchanged."

# The rebuild: handed over, or made here from this checkout, as release.sh makes any release.
if [ -n "${CLOCKSYNC_REBUILD_DIR:-}" ]; then
    [ -d "$CLOCKSYNC_REBUILD_DIR" ] || stop "no rebuild folder $(shown "$CLOCKSYNC_REBUILD_DIR")"
    rebuilt=$(cd "$CLOCKSYNC_REBUILD_DIR" && pwd -P)
    [ "$rebuilt" != "$dist" ] || stop "CLOCKSYNC_REBUILD_DIR is the release itself, not a rebuild"
    shown_rebuilt=$(shown "$rebuilt")
    echo "Comparing with the rebuild of $head in $shown_rebuilt, made earlier" >&2
else
    echo "Building $head again to compare (CLOCKSYNC_REBUILD_DIR hands over one made \
earlier)" >&2
    git clone -q --shared --no-checkout "$repo" "$work/rebuild"
    git -C "$work/rebuild" checkout -q --detach "$head"
    if ! SOURCE_DATE_EPOCH=$epoch "$work/rebuild/scripts/release.sh" >"$work/rebuild.log" 2>&1
    then
        tail -n 30 "$work/rebuild.log" | shown_log
        stop "the rebuild of $head failed (above). $shown_dist is unchanged."
    fi
    rebuilt=$work/rebuild/dist
    shown_rebuilt=$(shown "$rebuilt")
fi

# The same files, by name. The rebuild's names are shown as the shell quotes them.
mapfile -d '' -t rebuilt_files < <(find "$rebuilt" -mindepth 1 -maxdepth 1 -type f \
    ! -name 'SHA256SUMS*' -printf '%P\0' | LC_ALL=C sort -z)
mapfile -t released_files < <(printf '%s\n' "${listed[@]}" | LC_ALL=C sort)
[ "$(shown_names "${released_files[@]}")" = "$(shown_names "${rebuilt_files[@]}")" ] ||
    stop "the release holds $(shown_names "${released_files[@]}"), the rebuild of $head \
$(shown_names "${rebuilt_files[@]}"): not signed. $shown_dist is unchanged."
# The signature SIGNATURE (DER, as osslsigncode takes it out of an .exe) is in the one form this
# script's Authenticode step makes, by the publisher CLOCKSYNC_SIGN_CERT names, with nothing
# beside it: its parts one by one, DER throughout, the time stamp only of the authority
# CLOCKSYNC_TSA_CHAIN names. Debian's Python, which holds asn1crypto. Its status: 0 for that form,
# 2 for a time stamp when no authority is named, else 1; why, in one line in "$work/form.log".
check_form() {  # SIGNATURE
    /usr/bin/python3 "$repo/scripts/check-authenticode.py" "$1" "$CLOCKSYNC_SIGN_CERT" \
        ${CLOCKSYNC_TSA_CHAIN:+"$CLOCKSYNC_TSA_CHAIN"} 2>"$work/form.log"
}
form_refusal() {
    [ ! -f "$work/form.log" ] || head -n 1 "$work/form.log" | LC_ALL=C cat -v
}
# What verifies the publisher's chain: the certificates of CLOCKSYNC_SIGN_CERT and the system's;
# the time stamp's: those of CLOCKSYNC_TSA_CHAIN and the system's.
with_system_certificates() {  # CHAIN
    cat -- "$1"
    [ ! -f /etc/ssl/certs/ca-certificates.crt ] || cat /etc/ssl/certs/ca-certificates.crt
}

# Every file equals the rebuilt one, but a zip may be signed already.
declare -A zip_signed=()
for name in "${listed[@]}"; do
    cmp -s "$release/$name" "$rebuilt/$name" && continue
    [ -n "${is_zip[$name]:-}" ] && zip_signed[$name]=1 && continue
    stop "$name differs from the rebuild of $head ($shown_rebuilt): it is not what the source \
makes, and is not signed. $shown_dist is unchanged."
done
# Each zip that differs is taken only as the rebuilt one whose .exe carries exactly the signature of
# the released .exe, made by the publisher CLOCKSYNC_SIGN_CERT names: that signature, taken out of
# the released .exe, is attached to the rebuilt .exe, and the zip is made again as release.sh makes
# it; the released zip must equal that byte for byte. Bytes beside the signature in the .exe's
# certificate table, a zip comment or an entry that the zip's directory does not name all differ.
# A signature carries its own time, so the .exe is never signed again to compare.
for zip in "${zips[@]}"; do
    [ -n "${zip_signed[$zip]:-}" ] || continue
    rm -f "$work/signature" "$work/clocksync.exe" "$work/attached.zip"
    extract_zip "$release/$zip" "$work/released" ||
        stop "$zip differs from the rebuild of $head ($shown_rebuilt) and cannot be unpacked: not \
signed. $shown_dist is unchanged."
    osslsigncode extract-signature -in "$work/released/clocksync.exe" -out "$work/signature" \
        >/dev/null 2>&1 || stop "$zip differs from the rebuild of $head ($shown_rebuilt): it is \
not what the source makes, and is not signed. $shown_dist is unchanged."
    $sign_exe && stop "clocksync.exe in $zip is signed already: make the release with \
scripts/release.sh. $shown_dist is unchanged."
    $check_publisher || stop "clocksync.exe in $zip carries an Authenticode signature: set \
CLOCKSYNC_SIGN_CERT to the certificate chain of the publisher who must have made it (the chain \
it was signed with, PEM; without CLOCKSYNC_SIGN_KEY it is only checked). Not signed. \
$shown_dist is unchanged."
    shown_cert=$(shown "$CLOCKSYNC_SIGN_CERT")
    status=0
    check_form "$work/signature" || status=$?
    [ "$status" -ne 2 ] || stop "clocksync.exe in $zip carries a time stamp: set \
CLOCKSYNC_TSA_CHAIN to the certificate chain of the time-stamp authority that must have made it \
(PEM). Not signed. $shown_dist is unchanged."
    [ "$status" -eq 0 ] || stop "clocksync.exe in $zip is not signed by the publisher \
$shown_cert names, in the one form of this script's signing and with nothing beside it: \
$(form_refusal). Not signed. $shown_dist is unchanged."
    with_system_certificates "$CLOCKSYNC_SIGN_CERT" >"$work/trusted.pem"
    with_system_certificates "${CLOCKSYNC_TSA_CHAIN:-$CLOCKSYNC_SIGN_CERT}" >"$work/tsa.pem"
    extract_zip "$rebuilt/$zip" "$work/attached" ||
        stop "the rebuilt $zip cannot be unpacked ($shown_rebuilt). $shown_dist is unchanged."
    exe=$work/attached/clocksync.exe
    # attach-signature checks the signature over the rebuilt .exe, and its chain; one more check,
    # beside the form's.
    if ! osslsigncode attach-signature -sigin "$work/signature" -CAfile "$work/trusted.pem" \
        -TSA-CAfile "$work/tsa.pem" -in "$exe" -out "$work/clocksync.exe" \
        >"$work/osslsigncode.log" 2>&1 ||
        ! osslsigncode verify -CAfile "$work/trusted.pem" -TSA-CAfile "$work/tsa.pem" \
            -in "$work/clocksync.exe" >>"$work/osslsigncode.log" 2>&1; then
        shown_log "$work/osslsigncode.log"
        stop "the signature of clocksync.exe in $zip does not verify over the rebuilt .exe against \
$shown_cert and the system's certificates (above): not signed. $shown_dist is unchanged."
    fi
    touch -r "$exe" "$work/clocksync.exe"
    chmod --reference="$exe" "$work/clocksync.exe"
    mv "$work/clocksync.exe" "$exe"
    (cd "$work/attached" && write_zip "$work/attached.zip" "${windows_zip_members[@]}")
    cmp -s "$work/attached.zip" "$release/$zip" || stop "$zip is not the rebuilt one with the \
signature of its .exe attached: it holds more or other bytes than the source and that signature \
make, and is not signed. $shown_dist is unchanged."
done
if [ ${#zip_signed[@]} -gt 0 ]; then
    echo "Every file equals the rebuild of $head, each signed clocksync.exe with the signature of \
the publisher $(shown "$CLOCKSYNC_SIGN_CERT") attached" >&2
else
    echo "Every file equals the rebuild of $head" >&2
fi

for zip in "${zips[@]}"; do
    $sign_exe || break
    # The zip is made again as release.sh made it: the same order, times and modes.
    rm -f "$work/signature" "$work/clocksync.exe" "$work/made-signature" "$work/form.log"
    extract_zip "$release/$zip" "$work/zip" ||
        stop "$zip cannot be unpacked. $shown_dist is unchanged."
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
        shown_log "$work/osslsigncode.log"
        stop "osslsigncode could not sign clocksync.exe (above): does the key match the \
certificate, does the token take the PIN, does the time-stamp server answer? $shown_dist is \
unchanged."
    fi
    # The signature made is the one form the OpenPGP step alone takes: a time-stamp authority
    # whose time stamps it refuses is found here, before the release travels.
    if ! osslsigncode extract-signature -in "$work/clocksync.exe" -out "$work/made-signature" \
        >/dev/null 2>&1 || ! check_form "$work/made-signature"; then
        stop "the signature osslsigncode made is not in the one form the OpenPGP step takes: \
$(form_refusal). $shown_dist is unchanged."
    fi
    touch -r "$exe" "$work/clocksync.exe"
    chmod --reference="$exe" "$work/clocksync.exe"
    mv "$work/clocksync.exe" "$exe"
    (cd "$work/zip" && write_zip "$signed/$zip" "${windows_zip_members[@]}")
done

for name in "${listed[@]}"; do
    from=$release
    [ -f "$signed/$name" ] && from=$signed
    (cd "$from" && sha256sum -- "$name")
done >"$signed/SHA256SUMS"

if $sign_sums; then
    if ! gpg --batch --yes --local-user "$CLOCKSYNC_GPG_KEY" --armor --detach-sign \
        --status-file "$work/gpg.status" --output "$signed/SHA256SUMS.asc" \
        -- "$signed/SHA256SUMS" 2>"$work/gpg.log"; then
        shown_log "$work/gpg.log"
        stop "gpg could not sign SHA256SUMS (above): is $(shown "$CLOCKSYNC_GPG_KEY") a secret key \
in $(shown "${GNUPGHOME:-~/.gnupg}")? $shown_dist is unchanged."
    fi
    # The key that signed: the one the signature must verify with at the end.
    signing_key=$(sed -n 's/^\[GNUPG:\] SIG_CREATED [A-Z] [0-9]* [0-9]* [0-9a-f]* [0-9]* //p' \
        "$work/gpg.status")
    [[ $signing_key =~ ^[0-9A-F]{40,64}$ ]] ||
        stop "gpg names no key that signed SHA256SUMS. $shown_dist is unchanged."
fi

# Each file takes the old one's place in one rename, with the mode release.sh gives; SHA256SUMS
# last.
for name in "${zips[@]}" SHA256SUMS.asc SHA256SUMS; do
    if [ -f "$signed/$name" ]; then
        placing=$dist/.signing-$name
        install -m 0644 "$signed/$name" "$placing"
        mv -f "$placing" "$dist/$name"
        placing=
    fi
done
# An older OpenPGP signature is of other sums now.
$sign_exe && ! $sign_sums && rm -f "$dist/SHA256SUMS.asc"


# The folder as it is now: what it holds, each file against the new SHA256SUMS, and SHA256SUMS
# against its OpenPGP signature when one was made. A file changed in the folder during the run,
# after the script read it, ends the run here: exit status 0 means this folder verifies.
does_not_verify() {  # MESSAGE
    stop "$*: $shown_dist does not verify, though the new files took their places"
}
list_release_folder
for name in "${!present[@]}"; do
    [ -n "${is_listed[$name]:-}" ] || [ "$name" = SHA256SUMS ] ||
        { [ "$name" = SHA256SUMS.asc ] && $sign_sums; } ||
        does_not_verify "$shown_dist holds $(shown "$name"), which the new SHA256SUMS does not list"
done
mkdir "$work/final"
sources=("$dist/SHA256SUMS")
for name in "${listed[@]}"; do sources+=("$dist/$name"); done
$sign_sums && sources+=("$dist/SHA256SUMS.asc")
cp -R -P -- "${sources[@]}" "$work/final/" 2>"$work/copy.log" ||
    does_not_verify "its files cannot be read: $(head -n 1 "$work/copy.log" | LC_ALL=C cat -v)"
cmp -s "$work/final/SHA256SUMS" "$signed/SHA256SUMS" || does_not_verify "SHA256SUMS changed"
[ -z "$(find "$work/final" -mindepth 1 -maxdepth 1 ! -type f -printf x)" ] ||
    does_not_verify "a file of the release is no longer a plain file"
if ! (cd "$work/final" && sha256sum --strict --quiet -c SHA256SUMS >"$work/final.log" 2>&1); then
    name=$(sed -n 's/: FAILED.*$//p; s/^sha256sum: \(.*\): No such file.*$/\1/p' "$work/final.log" |
        head -n 1)
    does_not_verify "$(shown "$name") does not match the new SHA256SUMS: it changed while the \
release was signed"
fi
if $sign_sums; then
    if ! gpg --batch --status-file "$work/gpg.status" --verify -- "$work/final/SHA256SUMS.asc" \
        "$work/final/SHA256SUMS" >/dev/null 2>&1 ||
        ! grep -q "^\[GNUPG:\] VALIDSIG $signing_key " "$work/gpg.status"; then
        does_not_verify "SHA256SUMS.asc does not verify with $(shown "$CLOCKSYNC_GPG_KEY")"
    fi
fi

$sign_exe && echo "Authenticode: clocksync.exe in ${zips[*]}, signed with \
$(shown "$CLOCKSYNC_SIGN_KEY")"
$sign_sums && echo "OpenPGP: SHA256SUMS.asc, signed with $(shown "$CLOCKSYNC_GPG_KEY")"
cat "$signed/SHA256SUMS"
