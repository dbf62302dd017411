#!/bin/sh
# A signed release stays checkable against the source, and signing cannot be turned against its
# signer. scripts/sign-release.sh, run from a clone of REPOSITORY at its HEAD, signs copies of
# DIST_DIR (which other checks read unsigned), both Windows programs (x64 and x86) in each, with
# throwaway keys made here: a test authority and
# its code-signing certificate, whose key is a passphrase-protected file and also sits in a SoftHSM
# token, a time-stamp server on loopback, and an OpenPGP key. The signatures verify, a changed byte
# breaks them, the signed .exe without its signature and the zip around it are the unsigned ones
# byte for byte, the .deb is untouched, each signed .exe passes its Wine end-to-end suite, and every
# bad input leaves the release folder as it was. Only what the checkout makes is signed: a release
# changed after its build, its sums made again, or one whose build record names another commit is
# refused, and that commit's scripts never run; names in the zip that read as options run nothing;
# a file swapped in the release folder right after any read of it is never signed, and one swapped
# after its copy ends the run with an error. OpenPGP alone vouches for a signed .exe only when the
# zip is the rebuilt one with exactly the named publisher's signature attached (the two steps, in
# either order, sign), never for another publisher's, added bytes, a zip comment or a hidden entry
# (tests/package/forge.py makes them). Names with control characters are refused and never printed
# raw. Each signing
# compares with a rebuild handed over (a copy of DIST_DIR, which reproducible_release shows a
# rebuild equals); one, by a user who is not root, builds the commit again itself. Needs root: to
# be that user, and to watch the script's reads (fanotify).
#   signed_release.sh REPOSITORY DIST_DIR VERSION [ARCH CONFIGURED_EXE WINDOWS_PROGRAM_TESTS]...
# (ARCH x64 or x86: the suite of that .exe, and the .exe it is configured with)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
require_tools osslsigncode openssl gpg gpgconf p11tool python3 sha256sum zip unzip od dd cmp git \
    setpriv getent
[ "$(id -u)" -eq 0 ] || cannot_run_here "signed_release needs root (scripts/test.sh runs it so)"
pkcs11_engine=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')/pkcs11.so
token_module=/usr/lib/softhsm/libsofthsm2.so
for library in "$pkcs11_engine" "$token_module"; do
    if [ ! -f "$library" ]; then
        echo "$library is missing (scripts/test.sh installs it)" >&2
        [ -n "${CI:-}" ] && exit 1
        exit 77
    fi
done
# forge.py's signatures: Debian's Python with asn1crypto, as sign-release.sh reads them.
debian_python=/usr/bin/python3
if ! "$debian_python" -c 'import asn1crypto' 2>/dev/null; then
    echo "python3-asn1crypto is missing (scripts/test.sh installs it)" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
repository=$1
dist=$(realpath "$2")
version=$3
shift 3
# The cases below that take one zip apart take the x64 one: sign-release.sh treats each alike.
zip=clocksync-${version}-windows-x64.zip
x86_zip=clocksync-${version}-windows-x86.zip
deb=clocksync_${version}_amd64.deb
url=https://clocksync.invalid/
unset CLOCKSYNC_SIGN_CERT CLOCKSYNC_SIGN_KEY CLOCKSYNC_SIGN_PKCS11_MODULE CLOCKSYNC_SIGN_URL \
    CLOCKSYNC_SIGN_PIN CLOCKSYNC_TIMESTAMP_URL CLOCKSYNC_TSA_CHAIN CLOCKSYNC_GPG_KEY \
    CLOCKSYNC_REBUILD_DIR

umask 077
work=$(mktemp -d)
export GNUPGHOME="$work/gnupg" SOFTHSM2_CONF="$work/softhsm2.conf"
time_stamp_server=
signer_home=
# Every key, token, agent and server goes with the folders.
trap '[ -z "$time_stamp_server" ] || kill "$time_stamp_server"; gpgconf --kill all 2>/dev/null
rm -rf "$work" ${signer_home:+"$signer_home"}' EXIT
cd "$work"

# The script signs only the commit checked out where it runs, which must be the release's.
head=$(git -C "$repository" rev-parse HEAD)
grep -qx "Git-Commit: $head" "$dist"/*.buildinfo ||
    fail "$dist was not built from $head, the HEAD of $repository: make it again with release.sh"
checkout=$work/checkout
git clone -q --shared --no-checkout "$repository" "$checkout"
git -C "$checkout" checkout -q --detach "$head"
sign=$checkout/scripts/sign-release.sh

# A secret of the tests, never on a command line: random, kept in a shell variable or a 0600 file.
secret() { od -An -N12 -tx1 /dev/urandom | tr -d ' \n'; }
passphrase=$(secret)
pin=$(secret)
printf '%s' "$passphrase" >passphrase

quiet() { "$@" >>tools.log 2>&1 || { cat tools.log >&2; fail "$*"; }; }
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout ca.key \
    -out ca.pem -days 2 -subj "/CN=clocksync test authority" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
quiet openssl req -newkey rsa:3072 -noenc -keyout signing.key -out signing.csr \
    -subj "/CN=clocksync test publisher"
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=codeSigning >signing.ext
quiet openssl x509 -req -in signing.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile signing.ext -out signing.pem
cat signing.pem ca.pem >chain.pem
quiet openssl pkey -in signing.key -aes256 -passout file:passphrase -out locked.key
quiet openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:2048 -out other.key
# Another authority, which did not issue the certificate.
quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout stranger.key \
    -out stranger.pem -days 2 -subj "/CN=clocksync stranger"

# A time-stamp server on loopback, with a key of its own from the test authority; at /stranger,
# an authority of the stranger's, which no signer names.
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout tsa.key -out tsa.csr \
    -subj "/CN=clocksync test time stamps"
printf '%s\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature \
    extendedKeyUsage=critical,timeStamping >tsa.ext
quiet openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile tsa.ext -out tsa.pem
cat tsa.pem ca.pem >tsa-chain.pem
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc -keyout forger.key \
    -out forger.csr -subj "/CN=clocksync test time stamps"
quiet openssl x509 -req -in forger.csr -CA stranger.pem -CAkey stranger.key -CAcreateserial \
    -days 2 -extfile tsa.ext -out forger.pem
time_stamp_authority() {  # SECTION SIGNER_CERT CERTS SIGNER_KEY
    printf '[ %s ]\nserial = %s\nsigner_cert = %s\ncerts = %s\nsigner_key = %s\n' "$1" \
        "$work/tsa.serial" "$work/$2" "$work/$3" "$work/$4"
    printf '%s\n' "signer_digest = sha256" "default_policy = 1.3.6.1.4.1.99999.1" \
        "digests = sha256, sha384, sha512" "ess_cert_id_alg = sha256"
}
{
    printf '[ tsa ]\ndefault_tsa = test_tsa\n'
    time_stamp_authority test_tsa tsa.pem ca.pem tsa.key
    time_stamp_authority stranger forger.pem stranger.pem forger.key
} >tsa.cnf
echo 01 >tsa.serial
python3 "$here/time_stamp_server.py" tsa.cnf tsa.port 2>tsa.log &
time_stamp_server=$!
for _ in $(seq 50); do [ -f tsa.port ] && break; sleep 0.1; done
[ -f tsa.port ] || { cat tsa.log >&2; fail "the time-stamp server does not start"; }
time_stamp_url=http://127.0.0.1:$(cat tsa.port)/

# The token: p11tool reads its PINs from the environment.
mkdir tokens
printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$work" >"$SOFTHSM2_CONF"
so_pin=$(secret)
token="pkcs11:token=clocksync-test"
GNUTLS_SO_PIN=$so_pin quiet p11tool --provider "$token_module" --initialize \
    --label clocksync-test "pkcs11:model=SoftHSM%20v2"
GNUTLS_SO_PIN=$so_pin GNUTLS_PIN=$pin quiet p11tool --provider "$token_module" \
    --initialize-pin "$token"
GNUTLS_PIN=$pin quiet p11tool --provider "$token_module" --login --write \
    --load-privkey signing.key --label clocksync-signing --id 01 "$token"
rm signing.key  # from here on the key is in the token and, locked, in locked.key

mkdir -m 0700 gnupg
quiet gpg --batch --passphrase '' --quick-gen-key 'clocksync test <release@clocksync.invalid>' \
    ed25519 sign 1d
fingerprint=$(gpg --with-colons --list-secret-keys 2>/dev/null |
    awk -F: '$1 == "fpr" { print $10; exit }')

with_key_file() {
    export CLOCKSYNC_SIGN_CERT="$work/chain.pem" CLOCKSYNC_SIGN_KEY="$work/locked.key"
    export CLOCKSYNC_SIGN_PIN="$passphrase" CLOCKSYNC_SIGN_URL="$url"
}
with_token() {
    export CLOCKSYNC_SIGN_CERT="$work/chain.pem"
    export CLOCKSYNC_SIGN_KEY="$token;object=clocksync-signing;type=private"
    export CLOCKSYNC_SIGN_PKCS11_MODULE="$token_module" CLOCKSYNC_SIGN_PIN="$pin"
    export CLOCKSYNC_SIGN_URL="$url"
}
with_openpgp() { export CLOCKSYNC_GPG_KEY="$fingerprint"; }
# The time-stamp authority whose time stamp alone a signature may carry.
with_time_stamp_authority() { export CLOCKSYNC_TSA_CHAIN="$work/tsa-chain.pem"; }
with_time_stamp() { export CLOCKSYNC_TIMESTAMP_URL="$time_stamp_url" && with_time_stamp_authority; }
# The publisher whose signature an .exe signed already must carry, for OpenPGP alone.
with_publisher() { export CLOCKSYNC_SIGN_CERT="$work/chain.pem"; }

copy_of_release() {  # NAME: a copy of the release, in a folder of that name no other copy has
    mkdir "$work/$1"
    cp -R "$dist/." "$work/$1"
    echo "$work/$1"
}
CLOCKSYNC_REBUILD_DIR=$(copy_of_release rebuild)
export CLOCKSYNC_REBUILD_DIR
no_secret_in() {  # no_secret_in LOG
    for secret in "$passphrase" "$pin"; do
        ! grep -qF "$secret" "$1" || fail "a PIN or passphrase in the output of sign-release.sh"
    done
}
signs() {  # signs FOLDER, with the environment its caller set
    [ -n "$1" ] || fail "no folder to sign"
    "$sign" "$1" </dev/null >sign.log 2>&1 ||
        { cat sign.log >&2; fail "sign-release.sh does not sign $1"; }
    no_secret_in sign.log
}
flip_byte() {  # flip_byte FILE OFFSET
    byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
    printf "\\$(printf %03o $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}
exe_of() {  # exe_of ZIP FOLDER: clocksync.exe from the zip into the folder, time and mode kept
    rm -rf "$2"
    mkdir "$2"
    (cd "$2" && TZ=UTC0 unzip -q "$1" clocksync.exe)
    echo "$2/clocksync.exe"
}
unsigned_exe=$(exe_of "$dist/$zip" unsigned)

# A signed zip: the .exe's signature verifies, and less it the .exe is the one built, in a zip that
# is otherwise the one built, byte for byte.
check_signed_zip() {  # FOLDER WHAT [ZIP, the x64 one if none]
    signed_zip=${3:-$zip}
    built_exe=$(exe_of "$dist/$signed_zip" "$work/built")
    exe=$(exe_of "$1/$signed_zip" "$work/exe")
    osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "$exe" >verify.log 2>&1 ||
        { cat verify.log >&2; fail "$2: the .exe does not verify against the test authority"; }
    for shown in "Text description: clocksync" "URL description: $url" \
        "Subject: /CN=clocksync test publisher" "Message digest algorithm *: SHA256"; do
        grep -q "$shown" verify.log || fail "$2: the signature does not show \"$shown\""
    done
    if osslsigncode verify -CAfile stranger.pem -in "$exe" >/dev/null 2>&1; then
        fail "$2: the .exe verifies against an authority that did not sign it"
    fi
    quiet osslsigncode remove-signature -in "$exe" -out stripped.exe
    cmp -s stripped.exe "$built_exe" ||
        fail "$2: less its signature, not the built .exe of $signed_zip"
    # The unsigned .exe put back in its place in the signed zip gives the zip release.sh made.
    cp "$1/$signed_zip" rezipped.zip
    touch -r "$exe" stripped.exe
    chmod --reference="$exe" stripped.exe
    mv stripped.exe "$work/exe/clocksync.exe"
    (cd "$work/exe" && TZ=UTC0 zip -q -X -9 "$work/rezipped.zip" clocksync.exe)
    cmp -s rezipped.zip "$dist/$signed_zip" ||
        fail "$2: the signed $signed_zip differs from the built one in more than the .exe"
}
# A signed release: besides, the sums verify and the .deb is the one built.
check_signed_release() {  # FOLDER WHAT
    (cd "$1" && sha256sum --strict --quiet -c SHA256SUMS) || fail "$2: SHA256SUMS does not verify"
    cmp -s "$1/$deb" "$dist/$deb" || fail "$2: the .deb changed"
    check_signed_zip "$1" "$2"
    check_signed_zip "$1" "$2" "$x86_zip"
    echo "$2: SHA256SUMS and Authenticode verify; less the signatures it is the release built"
}
check_openpgp() {  # FOLDER WHAT
    gpg --status-fd 1 --verify "$1/SHA256SUMS.asc" "$1/SHA256SUMS" 2>/dev/null |
        grep -q "^\[GNUPG:\] VALIDSIG $fingerprint " || fail "$2: SHA256SUMS.asc does not verify"
    echo "$2: SHA256SUMS.asc verifies, by $fingerprint"
}

by_file=$(copy_of_release by-file)
(with_key_file && with_openpgp && with_time_stamp && signs "$by_file")
check_signed_release "$by_file" "signed with the key file"
grep -q "^Timestamp Server Signature verification: ok" verify.log ||
    fail "signed with the key file: no time stamp from $time_stamp_url that verifies"
check_openpgp "$by_file" "signed with the key file"

# Each signature alone, OpenPGP first: its signature is of sums that Authenticode then changes.
by_token=$(copy_of_release by-token)
(with_openpgp && signs "$by_token")
check_openpgp "$by_token" "OpenPGP alone"
for file in "$zip" "$x86_zip" "$deb" SHA256SUMS; do
    cmp -s "$by_token/$file" "$dist/$file" || fail "OpenPGP alone changed $file"
done
(with_token && signs "$by_token")
check_signed_release "$by_token" "signed with the token"
[ ! -e "$by_token/SHA256SUMS.asc" ] || fail "SHA256SUMS.asc left beside the sums it does not sign"
# Its .exe signed already, OpenPGP alone signs the release once the publisher is named: the zip is
# the rebuilt one with exactly that signature attached.
mkdir token-signed
cp "$by_token/$zip" "$by_token/$x86_zip" token-signed/
(with_openpgp && with_publisher && signs "$by_token")
check_openpgp "$by_token" "OpenPGP after Authenticode"
check_signed_release "$by_token" "OpenPGP after Authenticode"
for file in "$zip" "$x86_zip"; do
    cmp -s "$by_token/$file" "token-signed/$file" || fail "OpenPGP after Authenticode changed $file"
done

# The two steps the other way round, as on two machines: Authenticode with a time stamp first, then
# OpenPGP alone, whose signer names the publisher and holds no Authenticode key.
two_steps=$(copy_of_release two-steps)
(with_key_file && with_time_stamp && signs "$two_steps")
mkdir time-stamped
cp "$two_steps/$zip" "$two_steps/$x86_zip" time-stamped/
(with_openpgp && with_publisher && with_time_stamp_authority && signs "$two_steps")
check_signed_release "$two_steps" "Authenticode, then OpenPGP alone"
grep -q "^Timestamp Server Signature verification: ok" verify.log ||
    fail "Authenticode, then OpenPGP alone: the time stamp does not verify"
check_openpgp "$two_steps" "Authenticode, then OpenPGP alone"
for file in "$zip" "$x86_zip"; do
    cmp -s "$two_steps/$file" "time-stamped/$file" || fail "OpenPGP alone changed the signed $file"
done

# A changed byte in what users download fails the check that covers it.
tampered=$(copy_of_release tampered)
cp "$by_file"/* "$tampered"
flip_byte "$tampered/$zip" 1000
if (cd "$tampered" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    fail "sha256sum -c passes a changed zip"
fi
cp "$by_file/$zip" "$tampered"
flip_byte "$tampered/SHA256SUMS" 0
if gpg --verify "$tampered/SHA256SUMS.asc" "$tampered/SHA256SUMS" >/dev/null 2>&1; then
    fail "gpg --verify passes a changed SHA256SUMS"
fi
exe=$(exe_of "$by_file/$zip" "$work/exe")
flip_byte "$exe" 4096
if osslsigncode verify -CAfile ca.pem -in "$exe" >/dev/null 2>&1; then
    fail "osslsigncode verify passes a changed .exe"
fi
echo "a changed byte in the zip, SHA256SUMS or the .exe fails sha256sum, gpg and osslsigncode"

# Bad input: a clear message of the script's own, and the release folder exactly as it was.
snapshot() {
    if [ -d "$1" ]; then
        (cd "$1" && find . -printf '%y %p %l\n' | LC_ALL=C sort &&
            find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum --)
    else
        echo "no folder"
    fi
}
refused() {  # refused WHAT FOLDER, with the environment its caller set
    [ -n "$2" ] || fail "$1: no folder"
    before=$(snapshot "$2")
    if "$sign" "$2" </dev/null >refused.log 2>&1; then
        fail "$1: sign-release.sh succeeds"
    fi
    grep -q "^sign-release: " refused.log ||
        { cat refused.log >&2; fail "$1: no message of its own"; }
    ! grep -q "$(printf '\033')" refused.log || fail "$1: a raw escape character in the output"
    no_secret_in refused.log
    [ "$(snapshot "$2")" = "$before" ] || fail "$1: $2 changed"
    printf 'refused, nothing changed: %s (%s)\n' "$1" "$(grep '^sign-release: ' refused.log)"
}
refused "nothing to sign" "$(copy_of_release none-configured)"
(with_key_file && refused "no release folder" "$work/no-such-dist")
[ ! -e "$work/no-such-dist" ] || fail "a missing release folder was made"
without_zip=$(copy_of_release without-zip)
rm "$without_zip/$zip"
(with_key_file && refused "no zip" "$without_zip")
changed=$(copy_of_release changed)
flip_byte "$changed/$deb" 1000
(with_openpgp && refused "files that do not match SHA256SUMS" "$changed")
(with_key_file && export CLOCKSYNC_SIGN_KEY="$work/other.key" &&
    refused "a key that does not match the certificate" "$(copy_of_release other-key)")
(with_key_file && export CLOCKSYNC_GPG_KEY=nobody@clocksync.invalid &&
    refused "an unknown OpenPGP key, after Authenticode" "$(copy_of_release unknown-openpgp-key)")
wrong_pin=$(secret)
(with_token && export CLOCKSYNC_SIGN_PIN="$wrong_pin" &&
    refused "a token that refuses the PIN" "$(copy_of_release wrong-pin)")
(with_key_file && with_time_stamp && export CLOCKSYNC_TIMESTAMP_URL=http://127.0.0.1:1/ &&
    refused "a time-stamp server that does not answer" "$(copy_of_release no-time-stamp)")
(with_key_file && export CLOCKSYNC_TIMESTAMP_URL="$time_stamp_url" && refused "a time stamp \
without its authority named" "$(copy_of_release no-time-stamp-authority)")
(with_key_file && with_time_stamp && export CLOCKSYNC_TIMESTAMP_URL="${time_stamp_url}stranger" &&
    refused "a time stamp of another authority than the one named" \
        "$(copy_of_release other-time-stamp-authority)")
grep -q "^sign-release: the signature osslsigncode made is not in the one form" refused.log ||
    fail "a time stamp of another authority: not refused for its form"
(with_token && unset CLOCKSYNC_SIGN_PKCS11_MODULE &&
    refused "a token without its module" "$(copy_of_release no-module)")
(with_key_file && with_openpgp && refused "a signed .exe signed again" "$by_file")

# Changed after its build, the sums made again over the change: not what the source makes.
sums_again() {  # FOLDER
    (cd "$1" && awk '{ print $2 }' SHA256SUMS | xargs -d '\n' sha256sum -- >SHA256SUMS.new &&
        mv SHA256SUMS.new SHA256SUMS)
}
resummed=$(copy_of_release resummed)
flip_byte "$resummed/$zip" 1000
sums_again "$resummed"
(cd "$resummed" && sha256sum --quiet -c SHA256SUMS) || fail "the sums were not made again"
(with_key_file && with_openpgp &&
    refused "a zip changed after the build, its sums made again" "$resummed")
grep -q "^sign-release: $zip differs from the rebuild" refused.log ||
    fail "the changed zip is not what the refusal names"
(with_openpgp && export CLOCKSYNC_REBUILD_DIR="$(copy_of_release own-rebuild)" &&
    refused "the release handed over as its own rebuild" "$CLOCKSYNC_REBUILD_DIR")
(with_openpgp && export CLOCKSYNC_REBUILD_DIR="$work/no-such-rebuild" &&
    refused "a rebuild folder that does not exist" "$(copy_of_release no-rebuild)")

# A signed zip that OpenPGP alone must not vouch for, each in a copy of the release with its sums
# made again, the publisher and the time-stamp authority named: the .exe signed by another
# publisher; signed by the publisher named, with another
# publisher's signature nested in it, or with bytes added to its certificate table (the signature
# still verifies); a zip comment; a second clocksync.exe in
# a local entry that the zip's directory does not name (unzip lists the members as before); a
# signed .exe whose publisher the signer does not name.
quiet openssl req -x509 -newkey rsa:2048 -noenc -keyout attacker.key -out attacker.pem -days 2 \
    -subj "/CN=Attacker Corp" -addext extendedKeyUsage=codeSigning
quiet osslsigncode sign -h sha256 -n clocksync -i "$url" -certs attacker.pem -key attacker.key \
    -in "$unsigned_exe" -out attacker.exe
grown_exe=$(exe_of "$by_file/$zip" "$work/grown")
quiet osslsigncode sign -nest -h sha256 -n clocksync -i "$url" -certs attacker.pem \
    -key attacker.key -in "$grown_exe" -out nested.exe
quiet python3 "$here/forge.py" certificate-table "$grown_exe" 16
quiet osslsigncode verify -CAfile ca.pem -TSA-CAfile ca.pem -in "$grown_exe"
with_exe() {  # FOLDER EXE: the folder's zip with EXE for its .exe, at the built one's time and mode
    replaced=$(exe_of "$dist/$zip" "$work/replaced")
    cp "$2" "$replaced"
    touch -r "$unsigned_exe" "$replaced"
    (cd "$work/replaced" && TZ=UTC0 zip -q -X -9 "$1/$zip" clocksync.exe)
}
while IFS='|' read -r case what message; do
    folder=$(copy_of_release "signed-zip-$case")
    cp "$by_file/$zip" "$folder/"
    case $case in
    publisher) with_exe "$folder" attacker.exe ;;
    nested) with_exe "$folder" nested.exe ;;
    table) with_exe "$folder" "$grown_exe" ;;
    comment) echo "a comment of the builder's choice" | zip -q -z "$folder/$zip" ;;
    hidden)
        quiet python3 "$here/forge.py" hidden-entry "$folder/$zip" clocksync.exe attacker.exe
        [ "$(unzip -Z1 "$folder/$zip")" = "$(unzip -Z1 "$dist/$zip")" ] ||
            fail "$what: unzip does not list the members as before"
        ;;
    esac
    sums_again "$folder"
    if [ "$case" = unnamed ]; then
        (with_openpgp && refused "$what" "$folder")
    else
        (with_openpgp && with_publisher && with_time_stamp_authority && refused "$what" "$folder")
    fi
    grep -q "^sign-release: $message" refused.log || fail "$what: not refused as it should be"
done <<END
publisher|another publisher's signature|clocksync.exe in $zip is not signed by the publisher
nested|another signature nested in it|clocksync.exe in $zip is not signed by the publisher
table|bytes added to the certificate table|$zip is not the rebuilt one with the signature
comment|a zip comment|$zip is not the rebuilt one with the signature
hidden|a hidden local entry|$zip is not the rebuilt one with the signature
unnamed|no publisher named|.* carries an Authenticode signature: set CLOCKSYNC_SIGN_CERT
END
# The x86 zip is held to the same: its .exe signed by another publisher, beside an x64 zip signed
# by the one named.
folder=$(copy_of_release signed-zip-x86-publisher)
cp "$by_file/$zip" "$folder/"
mkdir x86-members
(cd x86-members && TZ=UTC0 unzip -q "$dist/$x86_zip" clocksync.exe)
quiet osslsigncode sign -h sha256 -n clocksync -i "$url" -certs attacker.pem -key attacker.key \
    -ts "$time_stamp_url" -in x86-members/clocksync.exe -out x86-attacker.exe
touch -r x86-members/clocksync.exe x86-attacker.exe
chmod --reference=x86-members/clocksync.exe x86-attacker.exe
mv x86-attacker.exe x86-members/clocksync.exe
(cd x86-members && TZ=UTC0 zip -q -X -9 "$folder/$x86_zip" clocksync.exe)
sums_again "$folder"
(with_openpgp && with_publisher && with_time_stamp_authority &&
    refused "the x86 .exe with another publisher's signature" "$folder")
grep -q "^sign-release: clocksync.exe in $x86_zip is not signed by the publisher .*: it does not \
carry exactly the publisher's chain" refused.log ||
    fail "the x86 .exe with another publisher's signature: not refused as it should be"

# The released .exe's signature is taken only in the one form the Authenticode step makes, every
# byte of it accounted for, and with a time stamp only of the authority named. From the honest
# signatures above, tests/package/forge.py makes each form, every byte the publisher signed kept:
# a time stamp's value of any bytes (RFC 3161's attribute or the older countersignature's); a time
# stamp of a stranger's authority, one taken from another signature of the same publisher, one
# whose signature does not verify; bytes in the fields the publisher does not sign (algorithm
# parameters, the version), the signed content's length in long form, zeros in front (the
# publisher's digest is of the content less its header); in a time stamp that verifies, an unsigned attribute, a certificate
# more, a second signer; the time stamp taken away while its authority is named; the publisher's
# certificates in the other order; a time stamp while no authority is named. Each is refused,
# saying why; the two honest forms sign.
time_stamped_exe=$(exe_of "$work/time-stamped/$zip" "$work/time-stamped-exe")
plain_exe=$(exe_of "$work/token-signed/$zip" "$work/plain")
other_exe=$(exe_of "$by_file/$zip" "$work/other-signature")
quiet osslsigncode add -ts "${time_stamp_url}stranger" -in "$plain_exe" -out stranger-stamped.exe
while IFS='|' read -r case base authority form message; do
    forged=$work/form-$case.exe
    case $base in
    plain) cp "$plain_exe" "$forged" ;;
    time-stamped) cp "$time_stamped_exe" "$forged" ;;
    stranger) cp stranger-stamped.exe "$forged" ;;
    esac
    # shellcheck disable=SC2086  # the form and its argument
    [ -z "$form" ] || quiet "$debian_python" "$here/forge.py" signature "$forged" $form
    folder=$(copy_of_release "form-$case")
    with_exe "$folder" "$forged"
    sums_again "$folder"
    what="a signature with $case"
    case $case in
    honest-*)
        (with_openpgp && with_publisher && if [ "$authority" = named ]; then
            with_time_stamp_authority; fi && signs "$folder")
        check_openpgp "$folder" "$what"
        continue
        ;;
    esac
    (with_openpgp && with_publisher && if [ "$authority" = named ]; then
        with_time_stamp_authority; fi && refused "$what" "$folder")
    [ ! -e "$folder/SHA256SUMS.asc" ] || fail "$what: SHA256SUMS.asc left"
    grep -q "^sign-release: .*$message" refused.log || fail "$what: not refused as it should be"
done <<END
honest-no-time-stamp|plain|unnamed||
honest-time-stamp|time-stamped|named||
time-stamp-value|time-stamped|named|time-stamp-value|in the one form .*: it does not decode
countersignature-value|time-stamped|named|countersignature-value|other unsigned attributes than
stranger-time-stamp|stranger|named||its time stamp is not signed by the first certificate
other-time-stamp|time-stamped|named|time-stamp-of $other_exe|its time stamp is not of this signature
bad-time-stamp-signature|time-stamped|named|time-stamp-signature|its time stamp does not verify
digest-parameters|time-stamped|named|digest-parameters|in the one form .*: it does not decode
signature-parameters|time-stamped|named|signature-parameters|in the one form .*: it does not decode
long-version|time-stamped|named|version|in the one form .*: it does not decode
content-length|plain|unnamed|content-length|in the one form .*: it is not in DER, byte for byte
time-stamp-attribute|time-stamped|named|time-stamp-attribute|its time stamp has unsigned attributes
time-stamp-certificate|time-stamped|named|time-stamp-certificate $work/stranger.pem|its time stamp does not carry exactly the chain
time-stamp-signer|time-stamped|named|time-stamp-signer|its time stamp has more than one signer
no-time-stamp|time-stamped|named|no-time-stamp|it carries no time stamp
certificates-swapped|plain|unnamed|certificates-swapped|not carry exactly the publisher's chain, in the order
unnamed-authority|time-stamped|unnamed||carries a time stamp: set CLOCKSYNC_TSA_CHAIN
END

# Nothing but the plain files of the release, named as release.sh names them: not a symbolic link,
# though its target's bytes match the sums, not a file the sums do not list, not a folder. A name
# with a line break is one name, not two that each look right; a name of terminal escape sequences,
# which would write over the line with a success, reaches the output escaped (refused checks that
# no escape character does).
line_break_name="$deb
f $deb"
escapes_name=$(printf '\033[2K\rsign-release: every file equals the rebuild; signed\033[K')
for odd in link option folder line-break escapes; do
    folder=$(copy_of_release "odd-$odd")
    case $odd in
    link)
        mv "$folder/$deb" "$work/linked.deb"
        ln -s "$work/linked.deb" "$folder/$deb"
        what="a symbolic link in place of the .deb"
        ;;
    option)
        : >"$folder/--help"
        what="a file named like an option"
        ;;
    folder)
        mkdir "$folder/notes"
        what="a folder in the release"
        ;;
    line-break)
        : >"$folder/$line_break_name"
        what="a name with a line break"
        ;;
    escapes)
        : >"$folder/$escapes_name"
        what="a name of escape sequences"
        ;;
    esac
    (with_openpgp && refused "$what" "$folder")
    case $odd in line-break | escapes)
        grep -q "^sign-release: .* holds .*, a name with a control character: not signed\$" \
            refused.log || fail "$what: not refused for its control character"
        ;;
    esac
done

# Names in the zip that zip would read as options, -T with a command of the zip's own to test it
# with, beside a signed .exe so that the comparison takes the zip apart: refused before anything
# is taken out of it, and nothing runs. Nor is a zip of the right members in another order taken,
# or one with a member less.
mkdir members
(cd members && TZ=UTC0 unzip -q "$dist/$zip")
quiet osslsigncode sign -certs chain.pem -key locked.key -readpass passphrase \
    -in members/clocksync.exe -out signed.exe
touch -r members/clocksync.exe signed.exe
chmod 0755 signed.exe
mv signed.exe members/clocksync.exe
printf '#!/bin/sh\necho "the zip'"'"'s own command ran as $(id -un)" >%s/zip-command-ran\n' \
    "$work" >members/probe
chmod 0755 members/probe
: >members/-T
mkdir members/-TT=.
: >members/-TT=./probe
zip_of() {  # zip_of NAME MEMBER...: a copy of the release whose zip holds the members, in order
    folder=$(copy_of_release "$1")
    shift
    rm "$folder/$zip"
    printf '%s\n' "$@" | (cd members && TZ=UTC0 zip -q -X -9 "$folder/$zip" -@)
    sums_again "$folder"
    echo "$folder"
}
case_number=0
while IFS='|' read -r what members; do
    case_number=$((case_number + 1))
    # shellcheck disable=SC2086  # one member a word
    folder=$(zip_of "zip-$case_number" $members)
    (with_key_file && with_openpgp && refused "a zip with $what" "$folder")
    [ ! -e zip-command-ran ] || fail "a zip with $what: $(cat zip-command-ran)"
    grep -q "^sign-release: $zip does not hold exactly " refused.log ||
        fail "a zip with $what: not refused for its members"
done <<END
option-like names|clocksync.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt probe -T -TT=./probe
its members in another order|README.txt clocksync.exe LICENSE.txt THIRD-PARTY-NOTICES.txt
a member less|clocksync.exe README.txt LICENSE.txt
END

# A build record that names another commit than the one checked out, whose scripts/release.sh
# would only leave a mark and fail: one that no branch holds, one that another branch holds, and
# the first with a rebuild handed over. Each is refused before anything is built or run.
probe_commit() {  # probe_commit MESSAGE: a commit on HEAD
    blob=$(printf '#!/bin/sh\necho "release.sh of %s ran" >>%s/commit-ran\nexit 1\n' \
        "$1" "$work" | git -C "$checkout" hash-object -w --stdin)
    GIT_INDEX_FILE=$work/probe.index git -C "$checkout" read-tree "$head"
    GIT_INDEX_FILE=$work/probe.index git -C "$checkout" update-index \
        --cacheinfo "100755,$blob,scripts/release.sh"
    tree=$(GIT_INDEX_FILE=$work/probe.index git -C "$checkout" write-tree)
    GIT_AUTHOR_NAME=test GIT_AUTHOR_EMAIL=test@clocksync.invalid GIT_COMMITTER_NAME=test \
        GIT_COMMITTER_EMAIL=test@clocksync.invalid git -C "$checkout" commit-tree -p "$head" \
        -m "$1" "$tree"
}
naming() {  # naming NAME COMMIT: a copy of the release whose build record names the commit
    folder=$(copy_of_release "$1")
    sed -i "s/^Git-Commit: .*/Git-Commit: $2/" "$folder"/*.buildinfo
    sums_again "$folder"
    echo "$folder"
}
no_branch=$(probe_commit "a commit no branch holds")
other_branch=$(probe_commit "a commit another branch holds")
git -C "$checkout" branch other "$other_branch"
[ -z "$(git -C "$checkout" branch -a --contains "$no_branch")" ] ||
    fail "a branch holds the commit that none should"
(unset CLOCKSYNC_REBUILD_DIR && with_key_file && with_openpgp &&
    refused "a record naming a commit no branch holds" "$(naming no-branch "$no_branch")")
(unset CLOCKSYNC_REBUILD_DIR && with_key_file && with_openpgp &&
    refused "a record naming a commit another branch holds" "$(naming other "$other_branch")")
(with_key_file && with_openpgp && refused "a record naming a commit no branch holds, its \
rebuild handed over" "$(naming no-branch-rebuilt "$no_branch")")
[ ! -e commit-ran ] || fail "$(cat commit-ran)"
grep -q "^sign-release: the release was built from $no_branch, and .* has $head checked out" \
    refused.log || fail "the refusal does not name the commits"

# A checkout with a change or a file git does not track: what would run is not the commit alone.
for change in changed untracked; do
    case $change in
    changed) echo "changed" >>"$checkout/README.md" ;;
    untracked) : >"$checkout/untracked" ;;
    esac
    folder=$(copy_of_release "checkout-$change")
    (with_openpgp && refused "a checkout with a file $change" "$folder")
    git -C "$checkout" checkout -q -- README.md
    rm -f "$checkout/untracked"
done

# A file of the release swapped right after each read the script makes of it (the kernel holds the
# next read until the swap is done): whatever the script does then, the signatures vouch for the
# built files alone, and exit status 0 means the folder verifies, unless the swap came after the
# script's last read (its check at the end). A .deb swapped after the script copied it, which the
# new sums do not cover, ends the run with a message naming it. The zip's stand-in is a zip whose
# .exe differs in its DOS stub's message.
swapped_version() {  # swapped_version NAME: another version of the file, in "swapped"
    cp "$dist/$1" swapped
    if [ "$1" = "$zip" ] || [ "$1" = "$x86_zip" ]; then
        swapped_exe=$(exe_of "$dist/$1" "$work/swapped-exe")
        flip_byte "$swapped_exe" 80
        mv swapped swapped.zip  # zip adds .zip to a name without it
        (cd "$work/swapped-exe" && TZ=UTC0 zip -q -X -9 "$work/swapped.zip" clocksync.exe)
        mv swapped.zip swapped
    else
        flip_byte swapped $(($(stat -c %s swapped) / 2))
    fi
}
without_zip_sums() { grep -v -e "  $zip\$" -e "  $x86_zip\$" "$1/SHA256SUMS"; }
for name in $(awk '{ print $2 }' "$dist/SHA256SUMS") SHA256SUMS; do
    swapped_version "$name"
    read=1
    while :; do
        folder=$(copy_of_release "swap-$name-$read")
        what="$name swapped after read $read"
        rm -f reads
        status=0
        (with_key_file && with_openpgp && python3 "$here/swap_after_read.py" \
            "$folder/$name" swapped "$read" reads "$sign" "$folder" </dev/null >swap.log 2>&1) ||
            status=$?
        [ -f reads ] || { cat swap.log >&2; fail "$what: the swap could not be watched"; }
        reads=$(cat reads)
        [ "$reads" -ge 1 ] || fail "sign-release.sh never read $name"
        if [ "$status" -eq 0 ]; then
            [ "$reads" -eq "$read" ] ||
                (cd "$folder" && sha256sum --strict --quiet -c SHA256SUMS >/dev/null 2>&1) ||
                fail "$what: exit status 0, and the folder does not verify"
            check_openpgp "$folder" "$what" >/dev/null
            [ "$(without_zip_sums "$folder")" = "$(without_zip_sums "$dist")" ] ||
                fail "$what: the signed SHA256SUMS gives other sums than the release built"
            for signed_zip in "$zip" "$x86_zip"; do
                grep -qx "$(sha256sum <"$folder/$signed_zip" | cut -d' ' -f1)  $signed_zip" \
                    "$folder/SHA256SUMS" ||
                    fail "$what: the signed SHA256SUMS does not give the sum of $signed_zip"
                check_signed_zip "$folder" "$what" "$signed_zip"
            done
        else
            grep -q "^sign-release: " swap.log || { cat swap.log >&2; fail "$what: no message"; }
        fi
        if [ "$name" = "$deb" ] && [ "$read" -eq 1 ]; then
            [ "$status" -ne 0 ] || fail "$what, its copy signed: exit status 0"
            grep -q "^sign-release: $deb does not match the new SHA256SUMS" swap.log ||
                fail "$what, its copy signed: the message does not name it"
        fi
        [ "$reads" -gt "$read" ] || break
        read=$((read + 1))
    done
    echo "$name: read $reads time(s), swapped after each read, never signed"
done

# A signer who is not root, with no rebuild handed over: the commit is built again, the untouched
# release signs with exit status 0, and nothing is left behind. The signer is a user id of no
# account here, with a clone, the release, the keys and a TMPDIR of its own; a sudo first on its
# PATH writes down what would have run as root, and refuses. The id is this run's alone: another
# run of this test beside it (a second clone's) has another process id, and so another signer,
# whose processes this one must not take for its own.
signer=$((200000 + $$))
while getent passwd "$signer" >/dev/null || getent group "$signer" >/dev/null ||
    [ -n "$(find /proc -mindepth 1 -maxdepth 1 -user "$signer" 2>/dev/null)" ]; do
    signer=$((signer + 4194304))
done
signer_home=$(mktemp -d)
mkdir "$signer_home/bin" "$signer_home/tmp"
printf '#!/bin/sh\necho "sudo $*" >>%s/asked-sudo\nexit 1\n' "$signer_home" >"$signer_home/bin/sudo"
chmod 0755 "$signer_home/bin/sudo"
git clone -q --no-local --no-checkout "$repository" "$signer_home/checkout"
git -C "$signer_home/checkout" checkout -q --detach "$head"
cp -R "$dist" "$signer_home/release"
cp chain.pem locked.key "$signer_home/"
chown -R "$signer:$signer" "$signer_home"
as_signer() {
    (cd "$signer_home" && setpriv --reuid="$signer" --regid="$signer" --clear-groups \
        env -u GNUPGHOME -u SOFTHSM2_CONF -u CLOCKSYNC_REBUILD_DIR HOME="$signer_home" \
        TMPDIR="$signer_home/tmp" PATH="$signer_home/bin:$PATH" "$@")
}
status=0
(with_key_file && export CLOCKSYNC_SIGN_CERT="$signer_home/chain.pem" \
    CLOCKSYNC_SIGN_KEY="$signer_home/locked.key" &&
    as_signer "$signer_home/checkout/scripts/sign-release.sh" "$signer_home/release" \
        </dev/null >sign.log 2>&1) || status=$?
no_secret_in sign.log
if [ -e "$signer_home/asked-sudo" ]; then
    cat sign.log >&2
    fail "a signer who is not root was asked for root: $(cat "$signer_home/asked-sudo")"
fi
[ "$status" -eq 0 ] || { cat sign.log >&2; fail "a signer who is not root: exit status $status"; }
grep -q "^Building $head again to compare" sign.log ||
    fail "without a rebuild handed over, sign-release.sh did not build the commit again"
grep -q "^Every file equals the rebuild of $head" sign.log || fail "no comparison with the rebuild"
[ -z "$(ls -A "$signer_home/tmp")" ] ||
    fail "a signer who is not root: left in its TMPDIR: $(ls -A "$signer_home/tmp")"
[ -z "$(as_signer git -C checkout status --porcelain --ignored)" ] ||
    fail "a signer who is not root: its checkout changed"
# Ended processes that init has not yet reaped (a script's last process substitutions) are not
# left behind; any other gets five seconds to end.
still_running() {
    for process in $(find /proc -mindepth 1 -maxdepth 1 -user "$signer" 2>/dev/null); do
        state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "$process/status" 2>/dev/null ||
            true)
        [ -z "$state" ] || [ "$state" = Z ] ||
            echo "${process#/proc/} $(tr '\0' ' ' <"$process/cmdline" 2>/dev/null)"
    done
}
for _ in $(seq 50); do [ -z "$(still_running)" ] && break; sleep 0.1; done
[ -z "$(still_running)" ] ||
    fail "a signer who is not root: processes of its own still run: $(still_running)"
check_signed_release "$signer_home/release" "signed by a user who is not root, rebuilt here"

# Each signed .exe end to end under Wine, standing in for the configured one: x64 and x86 both.
tested=""
while [ $# -ge 3 ]; do
    arch=$1
    configured_exe=$2
    windows_program_tests=$3
    shift 3
    signed_exe=$(exe_of "$by_file/clocksync-${version}-windows-$arch.zip" "$work/signed-exe-$arch")
    cmp -s "$signed_exe" "$configured_exe" && fail "the $arch .exe to test is not the signed one"
    # The stand-in is what the suite reads: headers alone fail it.
    head -c 1024 "$signed_exe" >not-an-exe
    if CLOCKSYNC_WINDOWS_EXE_UNDER_TEST=$work/not-an-exe "$windows_program_tests" \
        --gtest_filter='ShippedExe.*' >stand-in.log 2>&1; then
        fail "$windows_program_tests does not test the .exe that stands in for the configured one"
    fi
    CLOCKSYNC_WINDOWS_EXE_UNDER_TEST=$signed_exe "$windows_program_tests" >&2 ||
        fail "the signed $arch .exe fails $windows_program_tests"
    echo "the signed $arch .exe passes ${windows_program_tests##*/}"
    tested="$tested $arch"
done
# The x64 suite runs wherever Wine does; the x86 one where the kernel runs 32-bit programs too
# (scripts/test.sh says where it does not).
case "$tested " in
*" x64 "*) ;;
*)
    echo "the signed x64 .exe did not run (CLOCKSYNC_WINDOWS_EXE); signed .exe run for:$tested" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
    ;;
esac
