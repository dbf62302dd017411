#!/usr/bin/python3
"""Signs the release that scripts/release.sh wrote, as a step of its own on the machine that holds
the keys: the build stays keyless and reproducible.
  scripts/sign-release.py [DIST_DIR]        (default: dist/ of this repository)

Authenticode on clocksync.exe inside each Windows zip (x64 and x86), when these are set:
  CLOCKSYNC_SIGN_CERT            the certificate chain, PEM, the code-signing certificate first;
                                 without CLOCKSYNC_SIGN_KEY, the publisher whose signature an
                                 .exe signed already must carry (checked, not signed with)
  CLOCKSYNC_SIGN_KEY             its key: a PEM file, or a PKCS#11 URI ("pkcs11:...")
  CLOCKSYNC_SIGN_PKCS11_MODULE   with a PKCS#11 URI: the token's PKCS#11 module (.so)
  CLOCKSYNC_SIGN_URL             the project's address, which the signature names
  CLOCKSYNC_SIGN_PIN             optional: the token's PIN or the key file's passphrase (else
                                 asked for on the terminal); passed to osslsigncode on a pipe
  CLOCKSYNC_TIMESTAMP_URL        optional: an RFC 3161 time-stamp server
  CLOCKSYNC_TSA_CHAIN            with a time stamp: the time-stamp authority's certificate chain,
                                 PEM, in the order its time stamps carry it; the one authority
                                 whose time stamp a signature may carry, in both steps
OpenPGP, when CLOCKSYNC_GPG_KEY names a secret key in the caller's keyring (GNUPGHOME): an
armoured detached signature of SHA256SUMS, SHA256SUMS.asc.

Only what this checkout makes is signed. The release's build record must name the commit checked
out here (HEAD, with nothing changed or untracked in the work tree); that commit is built again
in a temporary folder, and every file must equal the rebuilt one. A file that does not is named
with how it differs (for the .buildinfo, the package lines), and what to do. A zip whose .exe is
signed already must equal the rebuilt zip whose .exe carries exactly that signature, made by the
publisher CLOCKSYNC_SIGN_CERT names in the one form this script's Authenticode step makes, with
a time stamp only of the authority CLOCKSYNC_TSA_CHAIN names (scripts/check-authenticode.py).
No commit that a release names is checked out or run.
  CLOCKSYNC_REBUILD_DIR          optional: the dist/ folder of a rebuild of this commit made
                                 earlier by release.sh, compared with instead of building again

The release folder is read once: its files are copied into a temporary folder, and only the
copies are checked, compared, signed and summed. Nothing in it is run, no name from it reaches
a tool where it could be read as an option, and none is printed as it is. SHA256SUMS is made
again over the final files; the .deb is never touched. On any failure the release folder stays
exactly as it was: the new files take the old ones' places at the end, after which the folder is
checked against them; exit status 0 means the folder, as it is then, verifies. Runs as its
caller, whose keys these are; sudo only installs what is missing.
"""

import base64
import calendar
import errno
import hashlib
import io
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
LIB_SH = os.path.join(REPO, "scripts", "lib.sh")
SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"
# A name as release.sh writes them: no folder, nothing an option could start with.
PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._+~-]*")
# What reading a zip that is not one release.sh writes may raise.
ZIP_ERRORS = (zipfile.BadZipFile, zlib.error, ValueError, OSError, EOFError, KeyError,
              NotImplementedError, RuntimeError)
SUM_LINE = re.compile(r"([0-9a-f]{64})  (" + PLAIN_NAME.pattern + ")")


class Stop(Exception):
    """The run ends here, with this message; the release folder is as it was unless it says."""


# A name or path as it may reach a terminal: quoted as the shell's printf %q quotes it in the C
# locale, every control character and every byte outside ASCII escaped.
_SHELL_SPECIAL = set(b" \t\n\\'\"`$&|;()<>[]{}*?!^,")  # and "#" or "~" first
_ANSI_ESCAPES = {7: "\\a", 8: "\\b", 9: "\\t", 10: "\\n", 11: "\\v", 12: "\\f", 13: "\\r",
                 27: "\\E", ord("\\"): "\\\\", ord("'"): "\\'"}


def shown(name):
    data = os.fsencode(name)
    if not data:
        return "''"
    if any(b < 0x20 or b >= 0x7F for b in data):
        return "$'" + "".join(_ANSI_ESCAPES.get(b, chr(b) if 0x20 <= b < 0x7F else "\\%03o" % b)
                              for b in data) + "'"
    quoted = "".join("\\" + chr(b) if b in _SHELL_SPECIAL else chr(b) for b in data)
    return "\\" + quoted if quoted.startswith(("#", "~")) else quoted


def shown_names(names):
    return " ".join(shown(name) for name in names)


def shown_log(data):
    """A tool's messages, which may quote such names: control characters shown as ^X, other
    bytes outside ASCII as M-x, as cat -v shows them."""
    out = []
    for b in data:
        prefix = ""
        if b >= 0x80:
            prefix, b = "M-", b - 0x80
        if b == 0x7F:
            out.append(prefix + "^?")
        elif b < 0x20 and b not in (9, 10):
            out.append(prefix + "^" + chr(b + 0x40))
        else:
            out.append(prefix + chr(b))
    return "".join(out)


def first_line(data):
    return shown_log(data.split(b"\n", 1)[0])


def run(command, **options):
    """COMMAND, an argument list, with no shell and nothing on its standard input unless given."""
    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, check=False, **options)


def quietly(command, **options):
    return run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **options)


def lib_sh(function, *arguments, **options):
    """A function of scripts/lib.sh, which the shell scripts share, with ARGUMENTS."""
    return run(["bash", "-c", '. "$0" && "$@"', LIB_SH, function, *arguments], **options)


def lib_sh_list(array):
    """An array of scripts/lib.sh, one element a line."""
    listed = run(["bash", "-c", '. "$0" && printf "%s\\n" "${' + array + '[@]}"', LIB_SH],
                 capture_output=True)
    if listed.returncode != 0 or not listed.stdout.strip():
        raise Stop("scripts/lib.sh names no " + array)
    return listed.stdout.decode().split()


def read_plain_file(folder_fd, name):
    """NAME in the folder, read once, if it is a plain file; None if it is something else."""
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                     dir_fd=folder_fd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            return None
        raise
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            return None
        return f.read()


def write_file(path, data, mode=0o600):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode)
    with os.fdopen(fd, "wb") as f:
        os.fchmod(f.fileno(), mode)
        f.write(data)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def has_control_character(name):
    return any(b < 0x20 or b == 0x7F for b in os.fsencode(name))


# How a file differs from the rebuilt one, for the signer to tell a changed machine from a
# changed release.

def signature_in(exe):
    """The signature in the first WIN_CERTIFICATE of the PE file EXE's certificate table, as it
    lies there: the one value its header's length names, none of the padding after it. None when
    the table holds no signature. Read here, not with `osslsigncode extract-signature`, whose
    output differs by version: Debian 12's (2.5) writes the whole entry, its header and padding,
    Debian 13's (2.9) the signature alone."""
    try:
        pe = struct.unpack_from("<I", exe, 0x3C)[0]
        optional = pe + 24
        if exe[pe:optional - 20] != b"PE\0\0":
            return None
        magic = struct.unpack_from("<H", exe, optional)[0]
        directories = optional + {0x10B: 96, 0x20B: 112}[magic]
        if struct.unpack_from("<I", exe, directories - 4)[0] <= 4:
            return None
        offset, size = struct.unpack_from("<II", exe, directories + 4 * 8)
        table = exe[offset:offset + size]
        length, revision, kind = struct.unpack_from("<IHH", table)
        if size == 0 or len(table) != size or revision != 0x0200 or kind != 2:
            return None
        entry = table[8:length]
        # The value's own length: its tag, then its length, short or long; an indefinite one
        # (BER, never DER) leaves the whole entry to the check, which refuses it.
        count = entry[1] & 0x7F if entry[1] & 0x80 else 0
        value = 2 + count + (int.from_bytes(entry[2:2 + count], "big") if count else entry[1])
        if entry[1] == 0x80:
            value = len(entry)
    except (struct.error, KeyError, IndexError):
        return None
    return entry[:value] if value <= len(entry) else None


def pem_of(signature):
    """The DER signature SIGNATURE in PEM."""
    text = base64.b64encode(signature).decode()
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    return ("-----BEGIN PKCS7-----\n" + "".join(line + "\n" for line in lines) +
            "-----END PKCS7-----\n").encode()


def buildinfo_fields(data):
    """A .buildinfo's fields, each a list of its lines: the first line's value, then one entry a
    continuation line (a package of Installed-Build-Depends, a variable of Environment)."""
    fields = {}
    current = None
    for line in data.decode("utf-8", "surrogateescape").splitlines():
        if line.startswith((" ", "\t")) and current is not None:
            fields[current].append(line.strip().rstrip(","))
        elif ":" in line:
            current, value = line.split(":", 1)
            fields[current] = [value.strip()] if value.strip() else []
    return fields


def subject_of(entry):
    """What a line of a field is about: a package (its name), or a file (its sum's last word)."""
    return entry.split(" (", 1)[0] if " (" in entry else entry.split()[-1] if entry else ""


def buildinfo_differences(released, rebuilt):
    """The lines that differ, as (field, in the release, in the rebuild), paired by package or
    file."""
    ours, theirs = buildinfo_fields(released), buildinfo_fields(rebuilt)
    differences = []
    for field in list(ours) + [f for f in theirs if f not in ours]:
        mine, other = ours.get(field, []), theirs.get(field, [])
        if mine == other:
            continue
        only_mine = [entry for entry in mine if entry not in other]
        only_other = [entry for entry in other if entry not in mine]
        by_subject = {subject_of(entry): entry for entry in only_other}
        for entry in only_mine:
            differences.append((field, entry, by_subject.pop(subject_of(entry), None)))
        differences.extend((field, None, entry) for entry in by_subject.values())
    return differences


# What the build record says of the machine that made it: a difference there is the machine's.
MACHINE_FIELDS = ("Installed-Build-Depends", "Environment", "Build-Kernel-Version", "Build-Date",
                  "Build-Path", "Build-Architecture", "Build-Origin", "Build-Tainted-By")


def first_difference(a, b):
    """The offset of the first byte where A and B differ, or the shorter one's length."""
    common, chunk = min(len(a), len(b)), 65536
    start = 0
    while start < common and a[start:start + chunk] == b[start:start + chunk]:
        start += chunk
    return next((i for i in range(start, min(start + chunk, common)) if a[i] != b[i]), common)


def bytes_difference(a, b):
    if len(a) != len(b):
        return "%d bytes in the release, %d in the rebuild, the first difference at byte %d" % (
            len(a), len(b), first_difference(a, b))
    return "both %d bytes, the first difference at byte %d" % (len(a), first_difference(a, b))


def zip_members(data):
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


def zip_difference(released, rebuilt):
    try:
        ours, theirs = zip_members(released), zip_members(rebuilt)
    except ZIP_ERRORS:
        return ["it does not unpack as a zip (" + bytes_difference(released, rebuilt) + ")"]
    lines = []
    only_ours = [name for name in ours if name not in theirs]
    only_theirs = [name for name in theirs if name not in ours]
    if only_ours:
        lines.append("members only in the release: " + shown_names(only_ours))
    if only_theirs:
        lines.append("members only in the rebuild: " + shown_names(only_theirs))
    changed = [name for name in ours if name in theirs and ours[name] != theirs[name]]
    for name in changed:
        lines.append("its member " + shown(name) + " differs: " +
                     bytes_difference(ours[name], theirs[name]))
    if not lines:
        lines.append("the same members with the same bytes, the zip around them differs: " +
                     bytes_difference(released, rebuilt))
    return lines


def how_it_differs(name, released, rebuilt):
    """Lines that say how NAME differs, and what to do."""
    if name.endswith(".buildinfo"):
        differences = buildinfo_differences(released, rebuilt)
        lines = []
        for field, ours, theirs in differences:
            if ours and theirs:
                lines.append("%s: %s in the release, %s in the rebuild" % (field, ours, theirs))
            else:
                lines.append("%s: %s only in the %s" % (field, ours or theirs,
                                                       "release" if ours else "rebuild"))
        lines = [shown_log(line.encode("utf-8", "surrogateescape")) for line in lines]
        if not lines:
            lines = [bytes_difference(released, rebuilt)]
        # Another machine may make other files from the same source, so its sums differ too.
        if any(field in MACHINE_FIELDS for field, _, _ in differences):
            lines.append(
                "What to do: the two builds ran on machines with other packages (the files they "
                "made may differ for that alone). Rebuild where the release was made, in the "
                "release's own Debian root or on a machine with the packages the release's "
                ".buildinfo names (its Installed-Build-Depends), hand that rebuild over with "
                "CLOCKSYNC_REBUILD_DIR, and sign only once every file agrees.")
        else:
            lines.append(
                "What to do: the release's files are not those this commit makes on the machine "
                "its .buildinfo names: do not sign it; make the release again with "
                "scripts/release.sh from the verified tag.")
        return lines
    if name.endswith(".zip"):
        lines = zip_difference(released, rebuilt)
    else:
        lines = [bytes_difference(released, rebuilt)]
    lines.append(
        "What to do: when the .buildinfo differs too (its own message then names the packages), "
        "the machines differ; else the release was changed after its build: do not sign it, "
        "make it again with scripts/release.sh from the verified tag.")
    return lines


class Signing:
    def __init__(self, dist):
        self.version = self.project_version()
        architectures = lib_sh_list("windows_architectures")
        self.members = lib_sh_list("windows_zip_members")
        self.zips = ["clocksync-%s-windows-%s.zip" % (self.version, arch)
                     for arch in architectures]
        self.deb = "clocksync_%s_amd64.deb" % self.version
        self.dist = dist
        self.work = None
        self.placing = None

    @staticmethod
    def project_version():
        with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
            found = re.search(r"^project\(clocksync VERSION ([0-9.]*) ", f.read(), re.M)
        if not found:
            raise Stop("CMakeLists.txt names no version")
        return found.group(1)

    # The settings, checked before anything is read.
    def settings(self):
        env = os.environ
        self.cert = env.get("CLOCKSYNC_SIGN_CERT", "")
        self.key = env.get("CLOCKSYNC_SIGN_KEY", "")
        self.module = env.get("CLOCKSYNC_SIGN_PKCS11_MODULE", "")
        self.url = env.get("CLOCKSYNC_SIGN_URL", "")
        self.time_stamp_url = env.get("CLOCKSYNC_TIMESTAMP_URL", "")
        self.tsa_chain = env.get("CLOCKSYNC_TSA_CHAIN", "")
        self.gpg_key = env.get("CLOCKSYNC_GPG_KEY", "")
        self.rebuild_dir = env.get("CLOCKSYNC_REBUILD_DIR", "")
        self.token = self.key.startswith("pkcs11:")
        # CLOCKSYNC_SIGN_CERT with its key signs the .exe; alone, it names the publisher whose
        # signature an .exe signed already must carry.
        self.sign_exe = self.check_publisher = False
        if self.key:
            if not self.cert:
                raise Stop("Authenticode needs both CLOCKSYNC_SIGN_CERT and CLOCKSYNC_SIGN_KEY")
            if not self.url:
                raise Stop("set CLOCKSYNC_SIGN_URL to the project's address, which the "
                           "signature names")
            if self.token:
                if not os.path.isfile(self.module):
                    raise Stop("a PKCS#11 key needs CLOCKSYNC_SIGN_PKCS11_MODULE, the token's "
                               "module")
            elif not os.path.isfile(self.key):
                raise Stop("no key file at " + shown(self.key))
            self.sign_exe = True
        elif self.cert:
            self.check_publisher = True
        if self.cert and not os.path.isfile(self.cert):
            raise Stop("no certificate chain at " + shown(self.cert))
        # A time stamp is taken only from the authority named, in either step.
        if self.tsa_chain and not os.path.isfile(self.tsa_chain):
            raise Stop("no time-stamp authority's chain at " + shown(self.tsa_chain))
        if self.sign_exe and self.time_stamp_url and not self.tsa_chain:
            raise Stop("a time stamp needs CLOCKSYNC_TSA_CHAIN, the certificate chain of the "
                       "time-stamp authority (PEM), whose time stamp alone the signature may "
                       "carry")
        self.sign_sums = bool(self.gpg_key)
        if not self.sign_exe and not self.sign_sums:
            raise Stop("nothing to sign: set CLOCKSYNC_SIGN_CERT and CLOCKSYNC_SIGN_KEY "
                       "(Authenticode), CLOCKSYNC_GPG_KEY (OpenPGP) or both; docs/releases.md, "
                       "\"Signing a release\", says how")
        # The PIN reaches osslsigncode on a pipe, never in an argument or another program's
        # environment.
        self.pin = env.pop("CLOCKSYNC_SIGN_PIN", None)

    def main(self):
        self.settings()
        if not os.path.isdir(self.dist):
            raise Stop("no release folder %s: make the release with scripts/release.sh first"
                       % shown(self.dist))
        self.dist = os.path.realpath(self.dist)
        self.shown_dist = shown(self.dist)
        self.shown_repo = shown(REPO)
        self.unchanged = self.shown_dist + " is unchanged."

        packages = ["zip", "osslsigncode", "openssl", "git", "python3", "python3-asn1crypto"]
        if self.token:
            packages.append("libengine-pkcs11-openssl")
        if self.sign_sums:
            packages.append("gnupg")
        if lib_sh("install_packages", *packages).returncode != 0:
            raise Stop("the packages it needs cannot be installed (above)")

        # The commit checked out here is the only one signed: what runs below is exactly that
        # commit's.
        head = run(["git", "-C", REPO, "rev-parse", "--verify", "HEAD^{commit}"],
                   stdout=subprocess.PIPE)
        if head.returncode != 0:
            raise Stop("git finds no commit checked out in %s (above)" % self.shown_repo)
        self.head = head.stdout.decode().strip()
        changes = run(["git", "-C", REPO, "status", "--porcelain"], stdout=subprocess.PIPE)
        if changes.returncode != 0:
            raise Stop("git cannot read the work tree of " + self.shown_repo)
        if changes.stdout.strip():
            raise Stop("%s has changed or untracked files (git status): sign from a clean "
                       "checkout of the release's tag" % self.shown_repo)

        os.umask(0o077)
        self.work = os.path.realpath(tempfile.mkdtemp())
        self.release = self.read_release()
        self.check_zip_members()
        commit, epoch = self.build_record()
        if commit != self.head:
            raise Stop("the release was built from %s, and %s has %s checked out: check out the "
                       "release's tag, verify it (git tag -v) and sign from there. %s"
                       % (commit, self.shown_repo, self.head, self.unchanged))
        self.rebuilt = self.rebuild(epoch)
        self.compare()
        signed = self.sign_zips() if self.sign_exe else {}
        sums = "".join("%s  %s\n" % (hashlib.sha256(signed.get(name, self.release[name]))
                                     .hexdigest(), name) for name in self.listed).encode()
        signature = self.sign_sums_file(sums) if self.sign_sums else None
        self.place(signed, sums, signature)
        self.verify_placed(sums)
        if self.sign_exe:
            print("Authenticode: clocksync.exe in %s, signed with %s"
                  % (" ".join(self.zips), shown(self.key)))
        if self.sign_sums:
            print("OpenPGP: SHA256SUMS.asc, signed with " + shown(self.gpg_key))
        sys.stdout.write(sums.decode())

    # The folder's entries: plain files alone, named as release.sh names them.
    def list_release_folder(self):
        present = set()
        with os.scandir(self.dist) as entries:
            for entry in sorted(entries, key=lambda e: os.fsencode(e.name)):
                name = entry.name
                if has_control_character(name):
                    raise Stop("%s holds %s, a name with a control character: not signed"
                               % (self.shown_dist, shown(name)))
                if not entry.is_file(follow_symlinks=False) or not PLAIN_NAME.fullmatch(name):
                    raise Stop("%s holds %s, which is not a plain file of a release"
                               % (self.shown_dist, shown(name)))
                present.add(name)
        return present

    def read_release(self):
        """The one read of the release: a file swapped in the folder from here on is never
        signed. What is no longer a plain file by now is refused."""
        present = self.list_release_folder()
        # The folder holds SHA256SUMS; what else it may hold, SHA256SUMS says.
        if "SHA256SUMS" not in present:
            raise Stop("%s has no SHA256SUMS: make the release with scripts/release.sh"
                       % self.shown_dist)
        folder = os.open(self.dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            try:
                sums = read_plain_file(folder, "SHA256SUMS")
            except OSError as e:
                raise Stop("the files of %s cannot be read: %s" % (self.shown_dist, e.strerror))
            if sums is None:
                raise Stop(self.shown_dist + "/SHA256SUMS is not a plain file")
            self.listed, self.sums = self.read_sums(sums, present)
            release = {}
            for name in self.listed:
                try:
                    data = read_plain_file(folder, name)
                except OSError as e:
                    raise Stop("the files of %s cannot be read: %s: %s"
                               % (self.shown_dist, name, e.strerror))
                if data is None:
                    raise Stop("%s holds a file of the release that is not a plain file: not "
                               "signed" % self.shown_dist)
                release[name] = data
        finally:
            os.close(folder)
        # Only what the build made is signed.
        if any(hashlib.sha256(release[name]).hexdigest() != self.sums[name]
               for name in self.listed):
            raise Stop("the files in %s do not match its SHA256SUMS: make the release again"
                       % self.shown_dist)
        return release

    def read_sums(self, data, present):
        try:
            lines = data.decode("ascii").split("\n")
        except UnicodeDecodeError:
            lines = None
        if lines and lines[-1] == "":
            lines.pop()
        matches = [SUM_LINE.fullmatch(line) for line in lines] if lines is not None else [None]
        if not all(matches):
            raise Stop(self.shown_dist + "/SHA256SUMS has a line that is not a sum and a file "
                       "name of the release")
        listed, sums = [], {}
        for found in matches:
            digest, name = found.groups()
            if name in ("SHA256SUMS", "SHA256SUMS.asc"):
                raise Stop("%s/SHA256SUMS lists %s" % (self.shown_dist, name))
            if name in sums:
                raise Stop("%s/SHA256SUMS lists %s twice" % (self.shown_dist, name))
            if name not in present:
                raise Stop("%s has no %s, which its SHA256SUMS lists: make the release again"
                           % (self.shown_dist, name))
            listed.append(name)
            sums[name] = digest
        for name in sorted(present):
            if name not in sums and name not in ("SHA256SUMS", "SHA256SUMS.asc"):
                raise Stop("%s holds %s, which its SHA256SUMS does not list: not signed"
                           % (self.shown_dist, name))
        for name in [self.deb] + self.zips:
            if name not in sums:
                raise Stop("%s has no %s: make the release with scripts/release.sh"
                           % (self.shown_dist, name))
        return listed, sums

    # The zip holds what release.sh writes, in its order, before anything is taken out of it.
    def holds_zip_members(self, data):
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                return archive.namelist() == self.members
        except ZIP_ERRORS:
            return False

    def check_zip_members(self):
        for name in self.zips:
            if not self.holds_zip_members(self.release[name]):
                raise Stop("%s does not hold exactly %s, in that order, as release.sh writes "
                           "it: not signed. %s" % (name, " ".join(self.members), self.unchanged))

    def extract_zip(self, data, folder):
        """The zip's members, in an empty FOLDER, as plain files with the times and modes the
        zip gives them (its times in UTC, as release.sh writes them), and nothing else."""
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        try:
            with zipfile.ZipFile(io.BytesIO(data)) as archive:
                infos = archive.infolist()
                if [info.filename for info in infos] != self.members:
                    return False
                for info in infos:
                    mode = info.external_attr >> 16
                    if info.is_dir() or (mode and not stat.S_ISREG(mode)):
                        return False
                    path = os.path.join(folder, info.filename)
                    write_file(path, archive.read(info), stat.S_IMODE(mode) or 0o644)
                    moment = calendar.timegm(info.date_time + (0, 0, 0))
                    os.utime(path, (moment, moment))
        except ZIP_ERRORS:
            return False
        return True

    def write_zip(self, folder, path):
        """The zip of FOLDER's members as release.sh writes it (lib.sh's write_zip)."""
        if lib_sh("write_zip", path, *self.members, cwd=folder).returncode != 0:
            raise Stop("zip cannot write %s. %s" % (shown(path), self.unchanged))
        return read_file(path)

    # The commit and SOURCE_DATE_EPOCH that the build record names.
    def build_record(self):
        buildinfo = next((name for name in self.listed if name.endswith(".buildinfo")), None)
        if buildinfo is None:
            raise Stop("SHA256SUMS lists no .buildinfo: make the release with scripts/release.sh")
        self.buildinfo = buildinfo
        lines = self.release[buildinfo].decode("utf-8", "surrogateescape").split("\n")

        def recorded(field):
            for line in lines:
                if line.startswith(field + ":"):
                    return line[len(field) + 1:].lstrip(" ")
                quoted = re.fullmatch(" " + field + '="(.*)"', line)
                if quoted:
                    return quoted.group(1)
            return ""
        commit, epoch = recorded("Git-Commit"), recorded("SOURCE_DATE_EPOCH")
        if not re.fullmatch("[0-9a-f]{40}", commit):
            raise Stop(buildinfo + " names no commit: make the release again")
        if not re.fullmatch("[0-9]+", epoch):
            raise Stop(buildinfo + " names no SOURCE_DATE_EPOCH")
        return commit, epoch

    # The rebuild: handed over, or made here from this checkout, as release.sh makes any release.
    def rebuild(self, epoch):
        if self.rebuild_dir:
            if not os.path.isdir(self.rebuild_dir):
                raise Stop("no rebuild folder " + shown(self.rebuild_dir))
            rebuilt = os.path.realpath(self.rebuild_dir)
            if rebuilt == self.dist:
                raise Stop("CLOCKSYNC_REBUILD_DIR is the release itself, not a rebuild")
            self.shown_rebuilt = shown(rebuilt)
            print("Comparing with the rebuild of %s in %s, made earlier"
                  % (self.head, self.shown_rebuilt), file=sys.stderr, flush=True)
            return rebuilt
        print("Building %s again to compare (CLOCKSYNC_REBUILD_DIR hands over one made earlier)"
              % self.head, file=sys.stderr, flush=True)
        clone = os.path.join(self.work, "rebuild")
        if run(["git", "clone", "-q", "--shared", "--no-checkout", REPO, clone]).returncode or \
                run(["git", "-C", clone, "checkout", "-q", "--detach", self.head]).returncode:
            raise Stop("git cannot check %s out to build it again (above). %s"
                       % (self.head, self.unchanged))
        with open(os.path.join(self.work, "rebuild.log"), "wb+") as log:
            built = run([os.path.join(clone, "scripts", "release.sh")], stdout=log,
                        stderr=subprocess.STDOUT,
                        env={**os.environ, "SOURCE_DATE_EPOCH": epoch})
            if built.returncode != 0:
                log.seek(0)
                tail = log.read().split(b"\n")[-31:]
                sys.stderr.write(shown_log(b"\n".join(tail)))
                raise Stop("the rebuild of %s failed (above). %s" % (self.head, self.unchanged))
        rebuilt = os.path.join(clone, "dist")
        self.shown_rebuilt = shown(rebuilt)
        return rebuilt

    def not_the_rebuild(self, name, released, rebuilt, message):
        """A refusal of NAME, with how it differs from REBUILT and what to do."""
        details = "".join("\n  " + line for line in how_it_differs(name, released, rebuilt))
        return Stop(message + details)

    def compare(self):
        # The same files, by name.
        rebuilt_files = sorted((entry.name for entry in os.scandir(self.rebuilt)
                                if entry.is_file(follow_symlinks=False) and
                                not entry.name.startswith("SHA256SUMS")), key=os.fsencode)
        released_files = sorted(self.listed, key=os.fsencode)
        if released_files != rebuilt_files:
            raise Stop("the release holds %s, the rebuild of %s %s: not signed. %s"
                       % (shown_names(released_files), self.head, shown_names(rebuilt_files),
                          self.unchanged))
        self.rebuilt_bytes = {name: read_file(os.path.join(self.rebuilt, name))
                              for name in self.listed}
        # Every file equals the rebuilt one, but a zip may be signed already. Of those that do
        # not, the build record first: it says whether the machines differ.
        different = [name for name in self.listed
                     if self.release[name] != self.rebuilt_bytes[name] and name not in self.zips]
        different.sort(key=lambda name: not name.endswith(".buildinfo"))
        if different:
            name = different[0]
            others = ""
            if len(different) > 1:
                others = " (and so do %s)" % shown_names(different[1:])
            raise self.not_the_rebuild(
                name, self.release[name], self.rebuilt_bytes[name],
                "%s differs from the rebuild of %s (%s)%s: it is not what the source makes, and "
                "is not signed. %s" % (name, self.head, self.shown_rebuilt, others,
                                       self.unchanged))
        signed_zips = [name for name in self.zips
                       if self.release[name] != self.rebuilt_bytes[name]]
        for name in signed_zips:
            self.check_signed_zip(name)
        if signed_zips:
            print("Every file equals the rebuild of %s, each signed clocksync.exe with the "
                  "signature of the publisher %s attached" % (self.head, shown(self.cert)),
                  file=sys.stderr, flush=True)
        else:
            print("Every file equals the rebuild of " + self.head, file=sys.stderr, flush=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def remove(self, *names):
        for name in names:
            try:
                os.unlink(self.path(name))
            except FileNotFoundError:
                pass

    # The signature SIGNATURE (DER, as osslsigncode takes it out of an .exe) is in the one form
    # this script's Authenticode step makes, by the publisher CLOCKSYNC_SIGN_CERT names, with
    # nothing beside it (scripts/check-authenticode.py, in Debian's Python, which holds
    # asn1crypto). Its status: 0 for that form, 2 for a time stamp when no authority is named,
    # else 1, with why in one line.
    def check_form(self, signature):
        command = ["/usr/bin/python3", os.path.join(REPO, "scripts", "check-authenticode.py"),
                   signature, self.cert] + ([self.tsa_chain] if self.tsa_chain else [])
        checked = run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        return checked.returncode, first_line(checked.stderr)

    def extract_signature(self, exe, out):
        signature = signature_in(read_file(exe))
        if signature is None:
            return False
        self.remove(os.path.basename(out))
        write_file(out, signature)
        return True

    # What verifies the publisher's chain: the certificates of CLOCKSYNC_SIGN_CERT and the
    # system's; the time stamp's: those of CLOCKSYNC_TSA_CHAIN and the system's.
    def with_system_certificates(self, chain, name):
        data = read_file(chain)
        if os.path.isfile(SYSTEM_CERTIFICATES):
            data += read_file(SYSTEM_CERTIFICATES)
        path = self.path(name)
        self.remove(name)
        write_file(path, data)
        return path

    def replace_exe(self, signed_exe, exe):
        """SIGNED_EXE in EXE's place, with its time and mode."""
        status = os.stat(exe)
        os.utime(signed_exe, ns=(status.st_atime_ns, status.st_mtime_ns))
        os.chmod(signed_exe, stat.S_IMODE(status.st_mode))
        os.replace(signed_exe, exe)

    def check_signed_zip(self, zip_name):
        """The zip that differs is taken only as the rebuilt one whose .exe carries exactly the
        signature of the released .exe, made by the publisher CLOCKSYNC_SIGN_CERT names: that
        signature, taken out of the released .exe, is attached to the rebuilt .exe, and the zip
        is made again as release.sh makes it; the released zip must equal that byte for byte.
        Bytes beside the signature in the .exe's certificate table, a zip comment or an entry
        that the zip's directory does not name all differ. A signature carries its own time, so
        the .exe is never signed again to compare."""
        released, rebuilt = self.release[zip_name], self.rebuilt_bytes[zip_name]
        differs = "%s differs from the rebuild of %s (%s)" % (zip_name, self.head,
                                                              self.shown_rebuilt)
        self.remove("signature", "signature.pem", "clocksync.exe", "attached.zip")
        if not self.extract_zip(released, self.path("released")):
            raise self.not_the_rebuild(zip_name, released, rebuilt, differs + " and cannot be "
                                       "unpacked: not signed. " + self.unchanged)
        if not self.extract_signature(self.path("released/clocksync.exe"),
                                      self.path("signature")):
            raise self.not_the_rebuild(zip_name, released, rebuilt, differs + ": it is not what "
                                       "the source makes, and is not signed. " + self.unchanged)
        if self.sign_exe:
            raise Stop("clocksync.exe in %s is signed already: make the release with "
                       "scripts/release.sh. %s" % (zip_name, self.unchanged))
        if not self.check_publisher:
            raise Stop("clocksync.exe in %s carries an Authenticode signature: set "
                       "CLOCKSYNC_SIGN_CERT to the certificate chain of the publisher who must "
                       "have made it (the chain it was signed with, PEM; without "
                       "CLOCKSYNC_SIGN_KEY it is only checked). Not signed. %s"
                       % (zip_name, self.unchanged))
        status, refusal = self.check_form(self.path("signature"))
        if status == 2:
            raise Stop("clocksync.exe in %s carries a time stamp: set CLOCKSYNC_TSA_CHAIN to the "
                       "certificate chain of the time-stamp authority that must have made it "
                       "(PEM). Not signed. %s" % (zip_name, self.unchanged))
        if status != 0:
            raise Stop("clocksync.exe in %s is not signed by the publisher %s names, in the one "
                       "form of this script's signing and with nothing beside it: %s. Not "
                       "signed. %s" % (zip_name, shown(self.cert), refusal, self.unchanged))
        trusted = self.with_system_certificates(self.cert, "trusted.pem")
        tsa = self.with_system_certificates(self.tsa_chain or self.cert, "tsa.pem")
        if not self.extract_zip(rebuilt, self.path("attached")):
            raise Stop("the rebuilt %s cannot be unpacked (%s). %s"
                       % (zip_name, self.shown_rebuilt, self.unchanged))
        exe = self.path("attached/clocksync.exe")
        # attach-signature checks the signature over the rebuilt .exe, and its chain; one more
        # check, beside the form's. It is handed over in PEM, which osslsigncode 2.5 and 2.9 both
        # read (2.5 takes DER only as its own extract-signature writes it, header and all) and
        # attach as the same bytes.
        write_file(self.path("signature.pem"), pem_of(read_file(self.path("signature"))))
        attached = run(["osslsigncode", "attach-signature", "-sigin", self.path("signature.pem"),
                        "-CAfile", trusted, "-TSA-CAfile", tsa, "-in", exe,
                        "-out", self.path("clocksync.exe")], capture_output=True)
        log = attached.stdout + attached.stderr
        if attached.returncode == 0:
            verified = run(["osslsigncode", "verify", "-CAfile", trusted, "-TSA-CAfile", tsa,
                            "-in", self.path("clocksync.exe")], capture_output=True)
            log += verified.stdout + verified.stderr
        if attached.returncode != 0 or verified.returncode != 0:
            sys.stderr.write(shown_log(log))
            raise Stop("the signature of clocksync.exe in %s does not verify over the rebuilt "
                       ".exe against %s and the system's certificates (above): not signed. %s"
                       % (zip_name, shown(self.cert), self.unchanged))
        self.replace_exe(self.path("clocksync.exe"), exe)
        made = self.write_zip(self.path("attached"), self.path("attached.zip"))
        if made != released:
            raise self.not_the_rebuild(
                zip_name, released, made,
                "%s is not the rebuilt one with the signature of its .exe attached: it holds "
                "more or other bytes than the source and that signature make, and is not signed. "
                "%s" % (zip_name, self.unchanged))

    def sign_zips(self):
        """Each zip made again as release.sh made it, its .exe signed: the same order, times and
        modes."""
        signed = {}
        for zip_name in self.zips:
            self.remove("signature", "clocksync.exe", "made-signature", "signed.zip")
            if not self.extract_zip(self.release[zip_name], self.path("zip")):
                raise Stop("%s cannot be unpacked. %s" % (zip_name, self.unchanged))
            exe = self.path("zip/clocksync.exe")
            if self.extract_signature(exe, self.path("signature")):
                raise Stop("clocksync.exe in %s is signed already: make the release with "
                           "scripts/release.sh" % zip_name)
            command = ["osslsigncode", "sign", "-h", "sha256", "-n", "clocksync",
                       "-i", self.url, "-certs", self.cert, "-key", self.key]
            if self.token:
                command += ["-pkcs11module", self.module]
            if self.time_stamp_url:
                command += ["-ts", self.time_stamp_url]
            pass_fds = ()
            if self.pin is not None:
                reader, writer = os.pipe()
                os.write(writer, self.pin.encode())
                os.close(writer)
                command += ["-readpass", "/dev/fd/%d" % reader]
                pass_fds = (reader,)
            try:
                # Without a PIN, osslsigncode asks for it on the terminal.
                made = run(command + ["-in", exe, "-out", self.path("clocksync.exe")],
                           stdin=None, capture_output=True, pass_fds=pass_fds)
            finally:
                for fd in pass_fds:
                    os.close(fd)
            if made.returncode != 0:
                sys.stderr.write(shown_log(made.stdout + made.stderr))
                raise Stop("osslsigncode could not sign clocksync.exe (above): does the key "
                           "match the certificate, does the token take the PIN, does the "
                           "time-stamp server answer? " + self.unchanged)
            # The signature made is the one form the OpenPGP step alone takes: a time-stamp
            # authority whose time stamps it refuses is found here, before the release travels.
            status, refusal = 1, ""
            if self.extract_signature(self.path("clocksync.exe"), self.path("made-signature")):
                status, refusal = self.check_form(self.path("made-signature"))
            if status != 0:
                raise Stop("the signature osslsigncode made is not in the one form the OpenPGP "
                           "step takes: %s. %s" % (refusal, self.unchanged))
            self.replace_exe(self.path("clocksync.exe"), exe)
            signed[zip_name] = self.write_zip(self.path("zip"), self.path("signed.zip"))
        return signed

    def sign_sums_file(self, sums):
        sums_path, signature_path = self.path("SHA256SUMS"), self.path("SHA256SUMS.asc")
        status_path = self.path("gpg.status")
        write_file(sums_path, sums)
        made = run(["gpg", "--batch", "--yes", "--local-user", self.gpg_key, "--armor",
                    "--detach-sign", "--status-file", status_path, "--output", signature_path,
                    "--", sums_path], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if made.returncode != 0:
            sys.stderr.write(shown_log(made.stderr))
            raise Stop("gpg could not sign SHA256SUMS (above): is %s a secret key in %s? %s"
                       % (shown(self.gpg_key), shown(os.environ.get("GNUPGHOME", "~/.gnupg")),
                          self.unchanged))
        # The key that signed: the one the signature must verify with at the end.
        found = re.search(r"^\[GNUPG:\] SIG_CREATED [A-Z] [0-9]* [0-9]* [0-9a-f]* [0-9]* "
                          r"([0-9A-F]{40,64})$", read_file(status_path).decode(errors="replace"),
                          re.M)
        if not found:
            raise Stop("gpg names no key that signed SHA256SUMS. " + self.unchanged)
        self.signing_key = found.group(1)
        return read_file(signature_path)

    def place(self, signed, sums, signature):
        """Each file takes the old one's place in one rename, with the mode release.sh gives;
        SHA256SUMS last."""
        new = [(name, signed[name]) for name in self.zips if name in signed]
        if signature is not None:
            new.append(("SHA256SUMS.asc", signature))
        new.append(("SHA256SUMS", sums))
        for name, data in new:
            self.placing = os.path.join(self.dist, ".signing-" + name)
            try:
                os.unlink(self.placing)
            except FileNotFoundError:
                pass
            write_file(self.placing, data, 0o644)
            os.replace(self.placing, os.path.join(self.dist, name))
            self.placing = None
        # An older OpenPGP signature is of other sums now.
        if self.sign_exe and not self.sign_sums:
            try:
                os.unlink(os.path.join(self.dist, "SHA256SUMS.asc"))
            except FileNotFoundError:
                pass

    def verify_placed(self, sums):
        """The folder as it is now: what it holds, each file against the new SHA256SUMS, and
        SHA256SUMS against its OpenPGP signature when one was made. A file changed in the folder
        during the run, after the script read it, ends the run here: exit status 0 means this
        folder verifies."""
        def does_not_verify(message):
            return Stop("%s: %s does not verify, though the new files took their places"
                        % (message, self.shown_dist))
        allowed = set(self.listed) | {"SHA256SUMS"} | ({"SHA256SUMS.asc"} if self.sign_sums
                                                         else set())
        for name in sorted(self.list_release_folder()):
            if name not in allowed:
                raise does_not_verify("%s holds %s, which the new SHA256SUMS does not list"
                                      % (self.shown_dist, shown(name)))
        names = ["SHA256SUMS"] + self.listed + (["SHA256SUMS.asc"] if self.sign_sums else [])
        final = {}
        folder = os.open(self.dist, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
        try:
            for name in names:
                try:
                    final[name] = read_plain_file(folder, name)
                except OSError as e:
                    raise does_not_verify("its files cannot be read: %s: %s"
                                          % (name, e.strerror))
        finally:
            os.close(folder)
        if final["SHA256SUMS"] != sums:
            raise does_not_verify("SHA256SUMS changed")
        if any(data is None for data in final.values()):
            raise does_not_verify("a file of the release is no longer a plain file")
        for line in sums.decode().splitlines():
            digest, name = line.split("  ", 1)
            if hashlib.sha256(final[name]).hexdigest() != digest:
                raise does_not_verify("%s does not match the new SHA256SUMS: it changed while "
                                      "the release was signed" % shown(name))
        if self.sign_sums:
            os.mkdir(self.path("final"))
            sums_path = self.path("final/SHA256SUMS")
            signature_path = self.path("final/SHA256SUMS.asc")
            write_file(sums_path, final["SHA256SUMS"])
            write_file(signature_path, final["SHA256SUMS.asc"])
            status_path = self.path("final.status")
            verified = quietly(["gpg", "--batch", "--status-file", status_path, "--verify", "--",
                                signature_path, sums_path])
            status = read_file(status_path).decode(errors="replace") if os.path.exists(
                status_path) else ""
            if verified.returncode != 0 or not re.search(
                    "^" + re.escape("[GNUPG:] VALIDSIG " + self.signing_key + " "), status, re.M):
                raise does_not_verify("SHA256SUMS.asc does not verify with " +
                                      shown(self.gpg_key))

    def clean_up(self):
        if self.placing:
            try:
                os.unlink(self.placing)
            except FileNotFoundError:
                pass
        if self.work:
            shutil.rmtree(self.work, ignore_errors=True)


def main():
    if len(sys.argv) > 2:
        sys.exit(__doc__)
    # The Python scripts it runs leave no compiled bytecode in the tree.
    os.environ["PYTHONDONTWRITEBYTECODE"] = "1"
    # A stop by signal cleans up as an error does.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda received, _: sys.exit(128 + received))
    signing = None
    try:
        signing = Signing(sys.argv[1] if len(sys.argv) == 2 else os.path.join(REPO, "dist"))
        signing.main()
    except Stop as e:
        sys.stdout.flush()
        print("sign-release: " + str(e), file=sys.stderr)
        sys.exit(1)
    finally:
        if signing:
            signing.clean_up()


if __name__ == "__main__":
    main()
