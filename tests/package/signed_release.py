#!/usr/bin/python3
"""A signed release stays checkable against the source, and signing cannot be turned against its
signer. scripts/sign-release.py, run from a clone of REPOSITORY at its HEAD, signs copies of
DIST_DIR (which other checks read unsigned), both Windows programs (x64 and x86) in each, with
throwaway keys made here: a test authority and its code-signing certificate, whose key is a
passphrase-protected file and also sits in a SoftHSM token, a time-stamp server on loopback, and
an OpenPGP key. The signatures verify, a changed byte breaks them, the signed .exe without its
signature and the zip around it are the unsigned ones byte for byte, the .deb is untouched, each
signed .exe passes its Wine end-to-end suite, and every bad input leaves the release folder as it
was. Only what the checkout makes is signed: a release changed after its build, its sums made
again, or one whose build record names another commit is refused (saying how it differs, and for
the build record, which package lines), and that commit's scripts never run; names in the zip
that read as options run nothing; a file swapped in the release folder right after any read of
it is never signed, and one swapped after its copy ends the run with an error. OpenPGP alone
vouches for a signed .exe only when the zip is the rebuilt one with exactly the named
publisher's signature attached (the two steps, in either order, sign), never for another
publisher's, added bytes, a zip comment or a hidden entry (tests/package/forge.py makes them).
Names with control characters are refused and never printed raw. Each signing compares with a
rebuild handed over (a copy of DIST_DIR, which reproducible_release shows a rebuild equals); one,
by a user who is not root, builds the commit again itself. Needs root: to be that user, and to
watch the script's reads (fanotify).

    signed_release.py REPOSITORY DIST_DIR VERSION [ARCH CONFIGURED_EXE WINDOWS_PROGRAM_TESTS]...

(ARCH x64 or x86: the suite of that .exe, and the .exe it is configured with.) Exit status 77
when it cannot run here for want of a tool (a failure in CI).
"""

import glob
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.realpath(__file__))
TOOLS = ("osslsigncode", "openssl", "gpg", "gpgconf", "p11tool", "python3", "zip", "unzip",
         "git", "setpriv", "getent")
TOKEN_MODULE = "/usr/lib/softhsm/libsofthsm2.so"
URL = "https://clocksync.invalid/"
SETTINGS = ("CLOCKSYNC_SIGN_CERT", "CLOCKSYNC_SIGN_KEY", "CLOCKSYNC_SIGN_PKCS11_MODULE",
            "CLOCKSYNC_SIGN_URL", "CLOCKSYNC_SIGN_PIN", "CLOCKSYNC_TIMESTAMP_URL",
            "CLOCKSYNC_TSA_CHAIN", "CLOCKSYNC_GPG_KEY", "CLOCKSYNC_REBUILD_DIR")


class Failed(Exception):
    pass


def fail(message):
    raise Failed(message)


def cannot_run_here(message):
    print(message, file=sys.stderr)
    sys.exit(1 if os.environ.get("CI") else 77)


def run(command, **options):
    options.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(command, check=False, **options)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data.encode() if isinstance(data, str) else data)


def flip_byte(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)[0]
        f.seek(offset)
        f.write(bytes([byte ^ 1]))


def sums_verify(folder):
    return run(["sha256sum", "--strict", "--quiet", "-c", "SHA256SUMS"], cwd=folder,
               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


def sums_again(folder):
    """The folder's SHA256SUMS made again over its files as they are now."""
    lines = read(os.path.join(folder, "SHA256SUMS")).decode().splitlines()
    names = [line.split("  ", 1)[1] for line in lines]
    write(os.path.join(folder, "SHA256SUMS"), "".join(
        "%s  %s\n" % (hashlib.sha256(read(os.path.join(folder, name))).hexdigest(), name)
        for name in names))


def snapshot(folder):
    """What the folder holds: each entry's type, name and link target, each file's sum."""
    if not os.path.isdir(folder):
        return "no folder"
    entries = []
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            kind = "l" if os.path.islink(path) else "d" if os.path.isdir(path) else "f"
            entries.append((os.fsencode(os.path.relpath(path, folder)), kind,
                            os.readlink(path) if kind == "l" else "",
                            hashlib.sha256(read(path)).hexdigest() if kind == "f" else ""))
    return sorted(entries)


class Check:
    def __init__(self, repository, dist, version, suites):
        self.repository, self.dist, self.version, self.suites = repository, dist, version, suites
        self.zip = "clocksync-%s-windows-x64.zip" % version  # the cases that take one zip apart
        self.x86_zip = "clocksync-%s-windows-x86.zip" % version
        self.zips = (self.zip, self.x86_zip)
        self.deb = "clocksync_%s_amd64.deb" % version
        self.work = None
        self.processes = []
        self.signer_home = None
        self.folders = set()

    # The throwaway keys, the token, the time-stamp server.
    def path(self, *names):
        return os.path.join(self.work, *names)

    def quiet(self, command, **options):
        options = {"cwd": self.work, "env": self.env, **options}
        done = run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **options)
        if done.returncode != 0:
            sys.stderr.write(done.stdout.decode(errors="replace"))
            fail(" ".join(command))
        return done

    def set_up(self):
        os.umask(0o077)
        self.work = tempfile.mkdtemp()
        self.env = {name: value for name, value in os.environ.items() if name not in SETTINGS}
        self.env.update(GNUPGHOME=self.path("gnupg"), SOFTHSM2_CONF=self.path("softhsm2.conf"),
                        PYTHONDONTWRITEBYTECODE="1")
        # The script signs only the commit checked out where it runs, which must be the
        # release's.
        self.head = run(["git", "-C", self.repository, "rev-parse", "HEAD"],
                        capture_output=True).stdout.decode().strip()
        records = b"".join(read(p) for p in glob.glob(os.path.join(self.dist, "*.buildinfo")))
        if ("Git-Commit: " + self.head).encode() not in records.splitlines():
            fail("%s was not built from %s, the HEAD of %s: make it again with release.sh"
                 % (self.dist, self.head, self.repository))
        self.checkout = self.path("checkout")
        self.quiet(["git", "clone", "-q", "--shared", "--no-checkout", self.repository,
                    self.checkout])
        self.quiet(["git", "-C", self.checkout, "checkout", "-q", "--detach", self.head])
        self.sign = os.path.join(self.checkout, "scripts", "sign-release.py")

        # A secret of the tests, never on a command line: random, kept here or in a 0600 file.
        self.passphrase, self.pin = os.urandom(12).hex(), os.urandom(12).hex()
        write(self.path("passphrase"), self.passphrase)
        q = self.quiet
        q(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-noenc", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
           "/CN=clocksync test authority", "-addext", "basicConstraints=critical,CA:TRUE",
           "-addext", "keyUsage=critical,keyCertSign"])
        q(["openssl", "req", "-newkey", "rsa:3072", "-noenc", "-keyout", "signing.key", "-out",
           "signing.csr", "-subj", "/CN=clocksync test publisher"])
        write(self.path("signing.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,"
              "digitalSignature\nextendedKeyUsage=codeSigning\n")
        q(["openssl", "x509", "-req", "-in", "signing.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
           "-CAcreateserial", "-days", "2", "-extfile", "signing.ext", "-out", "signing.pem"])
        write(self.path("chain.pem"), read(self.path("signing.pem")) + read(self.path("ca.pem")))
        q(["openssl", "pkey", "-in", "signing.key", "-aes256", "-passout", "file:passphrase",
           "-out", "locked.key"])
        q(["openssl", "genpkey", "-algorithm", "rsa", "-pkeyopt", "rsa_keygen_bits:2048",
           "-out", "other.key"])
        # Another authority, which did not issue the certificate.
        q(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-noenc", "-keyout", "stranger.key", "-out", "stranger.pem", "-days", "2", "-subj",
           "/CN=clocksync stranger"])

        # A time-stamp server on loopback, with a key of its own from the test authority; at
        # /stranger, an authority of the stranger's, which no signer names.
        write(self.path("tsa.ext"), "basicConstraints=CA:FALSE\nkeyUsage=critical,"
              "digitalSignature\nextendedKeyUsage=critical,timeStamping\n")
        for name, authority in (("tsa", "ca"), ("forger", "stranger")):
            q(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
               "-noenc", "-keyout", name + ".key", "-out", name + ".csr", "-subj",
               "/CN=clocksync test time stamps"])
            q(["openssl", "x509", "-req", "-in", name + ".csr", "-CA", authority + ".pem",
               "-CAkey", authority + ".key", "-CAcreateserial", "-days", "2", "-extfile",
               "tsa.ext", "-out", name + ".pem"])
        write(self.path("tsa-chain.pem"), read(self.path("tsa.pem")) + read(self.path("ca.pem")))

        def section(name, cert, certs, key):
            return ("[ %s ]\nserial = %s\nsigner_cert = %s\ncerts = %s\nsigner_key = %s\n"
                    "signer_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\n"
                    "digests = sha256, sha384, sha512\ness_cert_id_alg = sha256\n"
                    % (name, self.path("tsa.serial"), self.path(cert), self.path(certs),
                       self.path(key)))
        write(self.path("tsa.cnf"), "[ tsa ]\ndefault_tsa = test_tsa\n" +
              section("test_tsa", "tsa.pem", "ca.pem", "tsa.key") +
              section("stranger", "forger.pem", "stranger.pem", "forger.key"))
        write(self.path("tsa.serial"), "01\n")
        with open(self.path("tsa.log"), "wb") as log:
            self.processes.append(subprocess.Popen(
                [sys.executable, os.path.join(HERE, "time_stamp_server.py"), "tsa.cnf",
                 "tsa.port"], cwd=self.work, stdin=subprocess.DEVNULL, stderr=log))
        for _ in range(50):
            if os.path.exists(self.path("tsa.port")):
                break
            time.sleep(0.1)
        else:
            sys.stderr.write(read(self.path("tsa.log")).decode(errors="replace"))
            fail("the time-stamp server does not start")
        self.time_stamp_url = "http://127.0.0.1:%s/" % read(self.path("tsa.port")).decode()

        # The token: p11tool reads its PINs from the environment.
        os.mkdir(self.path("tokens"))
        write(self.path("softhsm2.conf"), "directories.tokendir = %s\nobjectstore.backend = "
              "file\n" % self.path("tokens"))
        so_pin = os.urandom(12).hex()
        token = "pkcs11:token=clocksync-test"
        p11tool = ["p11tool", "--provider", TOKEN_MODULE]
        q(p11tool + ["--initialize", "--label", "clocksync-test", "pkcs11:model=SoftHSM%20v2"],
          env={**self.env, "GNUTLS_SO_PIN": so_pin})
        q(p11tool + ["--initialize-pin", token],
          env={**self.env, "GNUTLS_SO_PIN": so_pin, "GNUTLS_PIN": self.pin})
        q(p11tool + ["--login", "--write", "--load-privkey", "signing.key", "--label",
                     "clocksync-signing", "--id", "01", token],
          env={**self.env, "GNUTLS_PIN": self.pin})
        os.unlink(self.path("signing.key"))  # now in the token and, locked, in locked.key
        self.token = token + ";object=clocksync-signing;type=private"

        os.mkdir(self.path("gnupg"), 0o700)
        q(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
           "clocksync test <release@clocksync.invalid>", "ed25519", "sign", "1d"])
        listing = q(["gpg", "--with-colons", "--list-secret-keys"]).stdout.decode()
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines()
                                if line.startswith("fpr:"))

        self.rebuild = self.copy_of_release("rebuild")
        self.unsigned_exe = self.exe_of(os.path.join(self.dist, self.zip), "unsigned")

    # The settings a signer gives, each a set of variables; None unsets one.
    def key_file(self):
        return {"CLOCKSYNC_SIGN_CERT": self.path("chain.pem"),
                "CLOCKSYNC_SIGN_KEY": self.path("locked.key"),
                "CLOCKSYNC_SIGN_PIN": self.passphrase, "CLOCKSYNC_SIGN_URL": URL}

    def with_token(self):
        return {"CLOCKSYNC_SIGN_CERT": self.path("chain.pem"), "CLOCKSYNC_SIGN_KEY": self.token,
                "CLOCKSYNC_SIGN_PKCS11_MODULE": TOKEN_MODULE, "CLOCKSYNC_SIGN_PIN": self.pin,
                "CLOCKSYNC_SIGN_URL": URL}

    def openpgp(self):
        return {"CLOCKSYNC_GPG_KEY": self.fingerprint}

    # The time-stamp authority whose time stamp alone a signature may carry.
    def authority(self):
        return {"CLOCKSYNC_TSA_CHAIN": self.path("tsa-chain.pem")}

    def time_stamp(self):
        return {"CLOCKSYNC_TIMESTAMP_URL": self.time_stamp_url, **self.authority()}

    # The publisher whose signature an .exe signed already must carry, for OpenPGP alone.
    def publisher(self):
        return {"CLOCKSYNC_SIGN_CERT": self.path("chain.pem")}

    def signer_env(self, *settings):
        env = {**self.env, "CLOCKSYNC_REBUILD_DIR": self.rebuild}
        for setting in settings:
            env.update(setting)
        return {name: value for name, value in env.items() if value is not None}

    def copy_of_release(self, name):
        """A copy of the release, in a folder of that name no other copy has."""
        if name in self.folders:
            fail("two copies of the release named " + name)
        self.folders.add(name)
        shutil.copytree(self.dist, self.path(name), symlinks=True)
        return self.path(name)

    def no_secret_in(self, output):
        for secret in (self.passphrase, self.pin):
            if secret.encode() in output:
                fail("a PIN or passphrase in the output of sign-release.py")

    def run_sign(self, folder, *settings, command=None):
        done = run(command or [self.sign, folder], env=self.signer_env(*settings),
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=self.work)
        self.no_secret_in(done.stdout)
        return done.returncode, done.stdout.decode("utf-8", "surrogateescape")

    def signs(self, folder, *settings):
        status, output = self.run_sign(folder, *settings)
        if status != 0:
            sys.stderr.write(output)
            fail("sign-release.py does not sign " + folder)
        return output

    def refused(self, what, folder, *settings, message=None):
        """Bad input: a clear message of the script's own, and the folder exactly as it was."""
        before = snapshot(folder)
        status, output = self.run_sign(folder, *settings)
        if status == 0:
            fail(what + ": sign-release.py succeeds")
        lines = [line for line in output.splitlines() if line.startswith("sign-release: ")]
        if not lines:
            sys.stderr.write(output)
            fail(what + ": no message of its own")
        if "\x1b" in output:
            fail(what + ": a raw escape character in the output")
        if snapshot(folder) != before:
            fail("%s: %s changed" % (what, folder))
        if message and not re.search("^sign-release: " + message, output, re.M):
            sys.stderr.write(output)
            fail(what + ": not refused as it should be")
        print("refused, nothing changed: %s (%s)" % (what, lines[0]))
        return output

    def exe_of(self, zip_path, folder):
        """clocksync.exe from the zip into the folder, its time and mode kept."""
        folder = self.path(folder)
        shutil.rmtree(folder, ignore_errors=True)
        os.mkdir(folder)
        self.quiet(["unzip", "-q", zip_path, "clocksync.exe"], cwd=folder,
                   env={**self.env, "TZ": "UTC0"})
        return os.path.join(folder, "clocksync.exe")

    def rezip(self, folder, zip_path, *members):
        """MEMBERS of FOLDER put in ZIP as release.sh puts them (the zip's other members kept)."""
        self.quiet(["zip", "-q", "-X", "-9", zip_path, "-@"], cwd=folder,
                   env={**self.env, "TZ": "UTC0"}, input="".join(m + "\n" for m in members)
                   .encode(), stdin=None)

    def verify_log(self, exe, *trusted):
        done = run(["osslsigncode", "verify", *trusted, "-in", exe], capture_output=True)
        return done.returncode, (done.stdout + done.stderr).decode(errors="replace")

    # A signed zip: the .exe's signature verifies, and less it the .exe is the one built, in a
    # zip that is otherwise the one built, byte for byte.
    def check_signed_zip(self, folder, what, zip_name=None, time_stamp=False):
        zip_name = zip_name or self.zip
        built_exe = self.exe_of(os.path.join(self.dist, zip_name), "built")
        exe = self.exe_of(os.path.join(folder, zip_name), "exe")
        status, log = self.verify_log(exe, "-CAfile", self.path("ca.pem"), "-TSA-CAfile",
                                      self.path("ca.pem"))
        if status != 0:
            sys.stderr.write(log)
            fail(what + ": the .exe does not verify against the test authority")
        for shown in ("Text description: clocksync", "URL description: " + re.escape(URL),
                      "Subject: /CN=clocksync test publisher",
                      "Message digest algorithm *: SHA256"):
            if not re.search(shown, log):
                fail('%s: the signature does not show "%s"' % (what, shown))
        if time_stamp and not re.search("^Timestamp Server Signature verification: ok", log,
                                        re.M):
            fail(what + ": no time stamp that verifies")
        if self.verify_log(exe, "-CAfile", self.path("stranger.pem"))[0] == 0:
            fail(what + ": the .exe verifies against an authority that did not sign it")
        stripped = self.path("stripped.exe")
        self.quiet(["osslsigncode", "remove-signature", "-in", exe, "-out", stripped])
        if read(stripped) != read(built_exe):
            fail("%s: less its signature, not the built .exe of %s" % (what, zip_name))
        # The unsigned .exe put back in its place in the signed zip gives the zip release.sh
        # made.
        shutil.copyfile(os.path.join(folder, zip_name), self.path("rezipped.zip"))
        status = os.stat(exe)
        os.utime(stripped, ns=(status.st_atime_ns, status.st_mtime_ns))
        os.chmod(stripped, status.st_mode & 0o7777)
        os.replace(stripped, exe)
        self.rezip(os.path.dirname(exe), self.path("rezipped.zip"), "clocksync.exe")
        if read(self.path("rezipped.zip")) != read(os.path.join(self.dist, zip_name)):
            fail("%s: the signed %s differs from the built one in more than the .exe"
                 % (what, zip_name))

    def check_signed_release(self, folder, what, time_stamp=False):
        """A signed release: besides, the sums verify and the .deb is the one built."""
        if not sums_verify(folder):
            fail(what + ": SHA256SUMS does not verify")
        if read(os.path.join(folder, self.deb)) != read(os.path.join(self.dist, self.deb)):
            fail(what + ": the .deb changed")
        for zip_name in self.zips:
            self.check_signed_zip(folder, what, zip_name, time_stamp)
        print(what + ": SHA256SUMS and Authenticode verify; less the signatures it is the "
              "release built")

    def check_openpgp(self, folder, what, quietly=False):
        done = run(["gpg", "--status-fd", "1", "--verify", os.path.join(folder, "SHA256SUMS.asc"),
                    os.path.join(folder, "SHA256SUMS")], env=self.env, capture_output=True)
        if not re.search("^" + re.escape("[GNUPG:] VALIDSIG " + self.fingerprint + " "),
                         done.stdout.decode(errors="replace"), re.M):
            fail(what + ": SHA256SUMS.asc does not verify")
        if not quietly:
            print("%s: SHA256SUMS.asc verifies, by %s" % (what, self.fingerprint))

    def same_files(self, folder, other, names, what):
        for name in names:
            if read(os.path.join(folder, name)) != read(os.path.join(other, name)):
                fail("%s changed %s" % (what, name))

    # The cases, in the order they build on each other.
    def signing(self):
        self.by_file = self.copy_of_release("by-file")
        self.signs(self.by_file, self.key_file(), self.openpgp(), self.time_stamp())
        self.check_signed_release(self.by_file, "signed with the key file", time_stamp=True)
        self.check_openpgp(self.by_file, "signed with the key file")

        # Each signature alone, OpenPGP first: its signature is of sums that Authenticode then
        # changes.
        by_token = self.copy_of_release("by-token")
        self.signs(by_token, self.openpgp())
        self.check_openpgp(by_token, "OpenPGP alone")
        self.same_files(by_token, self.dist, self.zips + (self.deb, "SHA256SUMS"),
                        "OpenPGP alone")
        self.signs(by_token, self.with_token())
        self.check_signed_release(by_token, "signed with the token")
        if os.path.exists(os.path.join(by_token, "SHA256SUMS.asc")):
            fail("SHA256SUMS.asc left beside the sums it does not sign")
        # Its .exe signed already, OpenPGP alone signs the release once the publisher is named:
        # the zip is the rebuilt one with exactly that signature attached.
        self.token_signed = self.path("token-signed")
        os.mkdir(self.token_signed)
        for name in self.zips:
            shutil.copy(os.path.join(by_token, name), self.token_signed)
        self.signs(by_token, self.openpgp(), self.publisher())
        self.check_openpgp(by_token, "OpenPGP after Authenticode")
        self.check_signed_release(by_token, "OpenPGP after Authenticode")
        self.same_files(by_token, self.token_signed, self.zips, "OpenPGP after Authenticode")

        # The two steps the other way round, as on two machines: Authenticode with a time stamp
        # first, then OpenPGP alone, whose signer names the publisher and holds no
        # Authenticode key.
        two_steps = self.copy_of_release("two-steps")
        self.signs(two_steps, self.key_file(), self.time_stamp())
        self.time_stamped = self.path("time-stamped")
        os.mkdir(self.time_stamped)
        for name in self.zips:
            shutil.copy(os.path.join(two_steps, name), self.time_stamped)
        self.signs(two_steps, self.openpgp(), self.publisher(), self.authority())
        self.check_signed_release(two_steps, "Authenticode, then OpenPGP alone", time_stamp=True)
        self.check_openpgp(two_steps, "Authenticode, then OpenPGP alone")
        self.same_files(two_steps, self.time_stamped, self.zips,
                        "Authenticode, then OpenPGP alone, the signed zips:")

    def tampering(self):
        """A changed byte in what users download fails the check that covers it."""
        tampered = self.copy_of_release("tampered")
        for name in os.listdir(self.by_file):
            shutil.copy(os.path.join(self.by_file, name), tampered)
        flip_byte(os.path.join(tampered, self.zip), 1000)
        if sums_verify(tampered):
            fail("sha256sum -c passes a changed zip")
        shutil.copy(os.path.join(self.by_file, self.zip), tampered)
        flip_byte(os.path.join(tampered, "SHA256SUMS"), 0)
        if run(["gpg", "--verify", os.path.join(tampered, "SHA256SUMS.asc"),
                os.path.join(tampered, "SHA256SUMS")], env=self.env,
               capture_output=True).returncode == 0:
            fail("gpg --verify passes a changed SHA256SUMS")
        exe = self.exe_of(os.path.join(self.by_file, self.zip), "exe")
        flip_byte(exe, 4096)
        if self.verify_log(exe, "-CAfile", self.path("ca.pem"))[0] == 0:
            fail("osslsigncode verify passes a changed .exe")
        print("a changed byte in the zip, SHA256SUMS or the .exe fails sha256sum, gpg and "
              "osslsigncode")

    def bad_settings(self):
        """Settings and inputs that sign nothing: (what, folder, settings, message)."""
        resummed = self.copy_of_release("resummed")
        flip_byte(os.path.join(resummed, self.zip), 1000)
        sums_again(resummed)
        if not sums_verify(resummed):
            fail("the sums were not made again")
        without_zip = self.copy_of_release("without-zip")
        os.unlink(os.path.join(without_zip, self.zip))
        changed = self.copy_of_release("changed")
        flip_byte(os.path.join(changed, self.deb), 1000)
        own_rebuild = self.copy_of_release("own-rebuild")
        unset_module = {"CLOCKSYNC_SIGN_PKCS11_MODULE": None}
        stranger_url = {"CLOCKSYNC_TIMESTAMP_URL": self.time_stamp_url + "stranger"}
        no_rebuild = {"CLOCKSYNC_REBUILD_DIR": self.path("no-such-rebuild")}
        release = self.copy_of_release
        cases = [
            ("nothing to sign", release("none-configured"), (), "nothing to sign"),
            ("no release folder", self.path("no-such-dist"), (self.key_file(),),
             "no release folder"),
            ("no zip", without_zip, (self.key_file(),), ".* has no " + re.escape(self.zip)),
            ("files that do not match SHA256SUMS", changed, (self.openpgp(),),
             "the files in .* do not match its SHA256SUMS"),
            ("a key that does not match the certificate", release("other-key"),
             (self.key_file(), {"CLOCKSYNC_SIGN_KEY": self.path("other.key")}),
             "osslsigncode could not sign"),
            ("an unknown OpenPGP key, after Authenticode", release("unknown-openpgp-key"),
             (self.key_file(), {"CLOCKSYNC_GPG_KEY": "nobody@clocksync.invalid"}),
             "gpg could not sign SHA256SUMS"),
            ("a token that refuses the PIN", release("wrong-pin"),
             (self.with_token(), {"CLOCKSYNC_SIGN_PIN": os.urandom(12).hex()}),
             "osslsigncode could not sign"),
            ("a time-stamp server that does not answer", release("no-time-stamp"),
             (self.key_file(), self.time_stamp(),
              {"CLOCKSYNC_TIMESTAMP_URL": "http://127.0.0.1:1/"}), "osslsigncode could not sign"),
            ("a time stamp without its authority named", release("no-time-stamp-authority"),
             (self.key_file(), {"CLOCKSYNC_TIMESTAMP_URL": self.time_stamp_url}),
             "a time stamp needs CLOCKSYNC_TSA_CHAIN"),
            ("a time stamp of another authority than the one named",
             release("other-time-stamp-authority"),
             (self.key_file(), self.time_stamp(), stranger_url),
             "the signature osslsigncode made is not in the one form"),
            ("a token without its module", release("no-module"),
             (self.with_token(), unset_module), "a PKCS#11 key needs"),
            ("a signed .exe signed again", self.by_file, (self.key_file(), self.openpgp()),
             "clocksync.exe in .* is signed already"),
            # Changed after its build, the sums made again over the change: not what the source
            # makes.
            ("a zip changed after the build, its sums made again", resummed,
             (self.key_file(), self.openpgp()),
             re.escape(self.zip) + " differs from the rebuild"),
            ("the release handed over as its own rebuild", own_rebuild,
             (self.openpgp(), {"CLOCKSYNC_REBUILD_DIR": own_rebuild}),
             "CLOCKSYNC_REBUILD_DIR is the release itself"),
            ("a rebuild folder that does not exist", release("no-rebuild"),
             (self.openpgp(), no_rebuild), "no rebuild folder"),
        ]
        for what, folder, settings, message in cases:
            self.refused(what, folder, *settings, message=message)
        if os.path.exists(self.path("no-such-dist")):
            fail("a missing release folder was made")

    def differences(self):
        """A file that differs from the rebuild is named with how it differs and what to do: for
        the build record, the package lines; a machine's packages (a changed machine) are told
        from a release's sums (a changed release)."""
        def record_with(name, old, new):
            folder = self.copy_of_release(name)
            record = glob.glob(os.path.join(folder, "*.buildinfo"))[0]
            text = read(record).decode()
            found = re.search(old, text, re.M)
            if not found:
                fail("the build record holds no line " + old)
            write(record, text[:found.start()] + found.expand(new) + text[found.end():])
            sums_again(folder)
            return folder, found
        upgraded, line = record_with("upgraded", r"^ (xz-utils|libc6) \(= ([^)]*)\)",
                                     r" \1 (= \2+deb12u9)")
        package, version = line.group(1), line.group(2)
        output = self.refused("a build record of a machine with another package", upgraded,
                              self.openpgp(), message=r".*\.buildinfo differs from the rebuild")
        shown = "Installed-Build-Depends: %s (= %s+deb12u9) in the release, %s (= %s) in the " \
                "rebuild" % (package, version, package, version)
        for expected in (shown, "What to do: the two builds ran on machines with other packages"):
            if expected not in output:
                sys.stderr.write(output)
                fail("a machine with another package: the refusal does not say " + expected)
        # Another machine may make other files too: its packages still tell the machine.
        both, _ = record_with("upgraded-other-sums", r"^ (xz-utils|libc6) \(= ([^)]*)\)",
                              r" \1 (= \2+deb12u9)")
        record = glob.glob(os.path.join(both, "*.buildinfo"))[0]
        write(record, re.sub(r"(?m)^( [0-9a-f]{64} )", r"\g<1>0", read(record).decode(),
                             count=1))
        sums_again(both)
        output = self.refused("a build record of a machine with another package, and other "
                              "sums", both, self.openpgp(),
                              message=r".*\.buildinfo differs from the rebuild")
        if "machines with other packages" not in output:
            sys.stderr.write(output)
            fail("a machine with another package and other sums: not told as another machine")
        changed, _ = record_with("record-changed", r"^( [0-9a-f]{64} )", r"\g<1>0")
        output = self.refused("a build record with another sum", changed, self.openpgp(),
                              message=r".*\.buildinfo differs from the rebuild")
        if "do not sign it" not in output or "machines with other packages" in output:
            sys.stderr.write(output)
            fail("a build record with another sum: not told as a changed release")
        deb = self.copy_of_release("deb-changed")
        with open(os.path.join(deb, self.deb), "ab") as f:
            f.write(b"\0")
        sums_again(deb)
        output = self.refused("a .deb with a byte more", deb, self.openpgp(),
                              message=re.escape(self.deb) + " differs from the rebuild")
        size = os.path.getsize(os.path.join(self.dist, self.deb))
        expected = "%d bytes in the release, %d in the rebuild, the first difference at byte %d" \
            % (size + 1, size, size)
        if expected not in output:
            sys.stderr.write(output)
            fail("a .deb with a byte more: the refusal does not say " + expected)

    def signed_zips(self):
        """A signed zip that OpenPGP alone must not vouch for, each in a copy of the release with
        its sums made again, the publisher and the time-stamp authority named."""
        q = self.quiet
        q(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-noenc", "-keyout", "attacker.key",
           "-out", "attacker.pem", "-days", "2", "-subj", "/CN=Attacker Corp", "-addext",
           "extendedKeyUsage=codeSigning"])
        attacker = ["-certs", "attacker.pem", "-key", "attacker.key"]
        q(["osslsigncode", "sign", "-h", "sha256", "-n", "clocksync", "-i", URL, *attacker,
           "-in", self.unsigned_exe, "-out", "attacker.exe"])
        grown_exe = self.exe_of(os.path.join(self.by_file, self.zip), "grown")
        q(["osslsigncode", "sign", "-nest", "-h", "sha256", "-n", "clocksync", "-i", URL,
           *attacker, "-in", grown_exe, "-out", "nested.exe"])
        q([sys.executable, os.path.join(HERE, "forge.py"), "certificate-table", grown_exe, "16"])
        q(["osslsigncode", "verify", "-CAfile", "ca.pem", "-TSA-CAfile", "ca.pem", "-in",
           grown_exe])
        not_the_publisher = "clocksync.exe in %s is not signed by the publisher" % re.escape(
            self.zip)
        not_rebuilt = re.escape(self.zip) + " is not the rebuilt one with the signature"

        def comment(folder):
            q(["zip", "-q", "-z", os.path.join(folder, self.zip)],
              input=b"a comment of the builder's choice\n", stdin=None)

        def hidden(folder):
            zip_path = os.path.join(folder, self.zip)
            q([sys.executable, os.path.join(HERE, "forge.py"), "hidden-entry", zip_path,
               "clocksync.exe", "attacker.exe"])
            listed = [run(["unzip", "-Z1", z], capture_output=True).stdout
                      for z in (zip_path, os.path.join(self.dist, self.zip))]
            if listed[0] != listed[1]:
                fail("a hidden local entry: unzip does not list the members as before")
        cases = [
            ("another publisher's signature",
             lambda f: self.with_exe(f, self.path("attacker.exe")), True, not_the_publisher),
            ("another signature nested in it",
             lambda f: self.with_exe(f, self.path("nested.exe")), True, not_the_publisher),
            ("bytes added to the certificate table", lambda f: self.with_exe(f, grown_exe),
             True, not_rebuilt),
            ("a zip comment", comment, True, not_rebuilt),
            ("a hidden local entry", hidden, True, not_rebuilt),
            ("no publisher named", lambda f: None, False,
             ".* carries an Authenticode signature: set CLOCKSYNC_SIGN_CERT"),
        ]
        for number, (what, change, named, message) in enumerate(cases):
            folder = self.copy_of_release("signed-zip-%d" % number)
            shutil.copy(os.path.join(self.by_file, self.zip), folder)
            change(folder)
            sums_again(folder)
            settings = (self.openpgp(), self.publisher(), self.authority()) if named else \
                (self.openpgp(),)
            self.refused(what, folder, *settings, message=message)

        # The x86 zip is held to the same: its .exe signed by another publisher, beside an x64
        # zip signed by the one named.
        folder = self.copy_of_release("signed-zip-x86-publisher")
        shutil.copy(os.path.join(self.by_file, self.zip), folder)
        x86_exe = self.exe_of(os.path.join(self.dist, self.x86_zip), "x86-members")
        q(["osslsigncode", "sign", "-h", "sha256", "-n", "clocksync", "-i", URL, *attacker,
           "-ts", self.time_stamp_url, "-in", x86_exe, "-out", "x86-attacker.exe"])
        self.put_exe(self.path("x86-attacker.exe"), x86_exe)
        self.rezip(os.path.dirname(x86_exe), os.path.join(folder, self.x86_zip), "clocksync.exe")
        sums_again(folder)
        self.refused("the x86 .exe with another publisher's signature", folder, self.openpgp(),
                     self.publisher(), self.authority(),
                     message="clocksync.exe in %s is not signed by the publisher .*: it does not "
                     "carry exactly the publisher's chain" % re.escape(self.x86_zip))

    def put_exe(self, new, exe):
        """NEW in EXE's place, at its time and mode."""
        status = os.stat(exe)
        os.utime(new, ns=(status.st_atime_ns, status.st_mtime_ns))
        os.chmod(new, status.st_mode & 0o7777)
        os.replace(new, exe)

    def with_exe(self, folder, exe):
        """The folder's zip with EXE for its .exe, at the built one's time and mode."""
        replaced = self.exe_of(os.path.join(self.dist, self.zip), "replaced")
        shutil.copyfile(exe, replaced)
        status = os.stat(self.unsigned_exe)
        os.utime(replaced, ns=(status.st_atime_ns, status.st_mtime_ns))
        self.rezip(os.path.dirname(replaced), os.path.join(folder, self.zip), "clocksync.exe")

    def signature_forms(self):
        """The released .exe's signature is taken only in the one form the Authenticode step
        makes, every byte of it accounted for, and with a time stamp only of the authority
        named. From the honest signatures above, forge.py makes each form, every byte the
        publisher signed kept. Each is refused, saying why; the two honest forms sign."""
        time_stamped_exe = self.exe_of(os.path.join(self.time_stamped, self.zip),
                                       "time-stamped-exe")
        plain_exe = self.exe_of(os.path.join(self.token_signed, self.zip), "plain")
        other_exe = self.exe_of(os.path.join(self.by_file, self.zip), "other-signature")
        self.quiet(["osslsigncode", "add", "-ts", self.time_stamp_url + "stranger", "-in",
                    plain_exe, "-out", "stranger-stamped.exe"])
        bases = {"plain": plain_exe, "time-stamped": time_stamped_exe,
                 "stranger": self.path("stranger-stamped.exe")}
        form = "in the one form .*: "
        # (case, the signature it starts from, the authority named, forge.py's form, message)
        cases = [
            ("honest-no-time-stamp", "plain", False, (), None),
            ("honest-time-stamp", "time-stamped", True, (), None),
            ("time-stamp-value", "time-stamped", True, ("time-stamp-value",),
             form + "it does not decode"),
            ("countersignature-value", "time-stamped", True, ("countersignature-value",),
             "other unsigned attributes than"),
            ("stranger-time-stamp", "stranger", True, (),
             "its time stamp is not signed by the first certificate"),
            ("other-time-stamp", "time-stamped", True, ("time-stamp-of", other_exe),
             "its time stamp is not of this signature"),
            ("bad-time-stamp-signature", "time-stamped", True, ("time-stamp-signature",),
             "its time stamp does not verify"),
            ("digest-parameters", "time-stamped", True, ("digest-parameters",),
             form + "it does not decode"),
            ("signature-parameters", "time-stamped", True, ("signature-parameters",),
             form + "it does not decode"),
            ("long-version", "time-stamped", True, ("version",), form + "it does not decode"),
            ("content-length", "plain", False, ("content-length",),
             form + "it is not in DER, byte for byte"),
            # Debian 13's osslsigncode (OpenSSL 3.5) cannot read a padded integer and so takes
            # no signature out of the .exe; Debian 12's takes it, and the form check refuses it:
            # as not DER, or, with some of the keys and numbers each run makes anew, as not
            # decoding at all.
            ("integer-padding", "time-stamped", True, ("integer-padding",),
             "(.*" + form + "it is not in DER, byte for byte|.*" + form + "it does not decode|"
             ".* differs from the rebuild .*: it is not what the source makes, and is not signed)"),
            ("time-stamp-attribute", "time-stamped", True, ("time-stamp-attribute",),
             "its time stamp has unsigned attributes"),
            ("time-stamp-certificate", "time-stamped", True,
             ("time-stamp-certificate", self.path("stranger.pem")),
             "its time stamp does not carry exactly the chain"),
            ("time-stamp-signer", "time-stamped", True, ("time-stamp-signer",),
             "its time stamp has more than one signer"),
            ("no-time-stamp", "time-stamped", True, ("no-time-stamp",),
             "it carries no time stamp"),
            ("certificates-swapped", "plain", False, ("certificates-swapped",),
             "not carry exactly the publisher's chain, in the order"),
            ("unnamed-authority", "time-stamped", False, (),
             "carries a time stamp: set CLOCKSYNC_TSA_CHAIN"),
        ]
        for case, base, named, forge, message in cases:
            forged = self.path("form-%s.exe" % case)
            shutil.copyfile(bases[base], forged)
            if forge:
                self.quiet(["/usr/bin/python3", os.path.join(HERE, "forge.py"), "signature",
                            forged, *forge])
            folder = self.copy_of_release("form-" + case)
            self.with_exe(folder, forged)
            sums_again(folder)
            what = "a signature with " + case
            settings = (self.openpgp(), self.publisher()) + ((self.authority(),) if named
                                                             else ())
            if message is None:
                self.signs(folder, *settings)
                self.check_openpgp(folder, what)
                continue
            self.refused(what, folder, *settings, message=".*" + message)
            if os.path.exists(os.path.join(folder, "SHA256SUMS.asc")):
                fail(what + ": SHA256SUMS.asc left")

    def odd_names(self):
        """Nothing but the plain files of the release, named as release.sh names them. A name
        with a line break is one name, not two that each look right; a name of terminal escape
        sequences, which would write over the line with a success, reaches the output escaped
        (refused checks that no escape character does)."""
        def link(folder):
            shutil.move(os.path.join(folder, self.deb), self.path("linked.deb"))
            os.symlink(self.path("linked.deb"), os.path.join(folder, self.deb))
        control = ".* holds .*, a name with a control character: not signed$"
        escapes = "\x1b[2K\rsign-release: every file equals the rebuild; signed\x1b[K"
        cases = [
            ("a symbolic link in place of the .deb", link, None),
            ("a file named like an option", lambda f: write(os.path.join(f, "--help"), ""),
             None),
            ("a folder in the release", lambda f: os.mkdir(os.path.join(f, "notes")), None),
            ("a name with a line break",
             lambda f: write(os.path.join(f, self.deb + "\nf " + self.deb), ""), control),
            ("a name of escape sequences", lambda f: write(os.path.join(f, escapes), ""),
             control),
        ]
        for number, (what, change, message) in enumerate(cases):
            folder = self.copy_of_release("odd-%d" % number)
            change(folder)
            self.refused(what, folder, self.openpgp(), message=message)

    def zip_members(self):
        """Names in the zip that zip would read as options, -T with a command of the zip's own to
        test it with, beside a signed .exe so that the comparison takes the zip apart: refused
        before anything is taken out of it, and nothing runs. Nor is a zip of the right members
        in another order taken, or one with a member less."""
        members = self.path("members")
        os.mkdir(members)
        self.quiet(["unzip", "-q", os.path.join(self.dist, self.zip)], cwd=members,
                   env={**self.env, "TZ": "UTC0"})
        exe = os.path.join(members, "clocksync.exe")
        self.quiet(["osslsigncode", "sign", "-certs", "chain.pem", "-key", "locked.key",
                    "-readpass", "passphrase", "-in", exe, "-out", "signed.exe"])
        self.put_exe(self.path("signed.exe"), exe)
        os.chmod(exe, 0o755)
        ran = self.path("zip-command-ran")
        write(os.path.join(members, "probe"),
              '#!/bin/sh\necho "the zip\'s own command ran as $(id -un)" >%s\n' % ran)
        os.chmod(os.path.join(members, "probe"), 0o755)
        write(os.path.join(members, "-T"), "")
        os.mkdir(os.path.join(members, "-TT=."))
        write(os.path.join(members, "-TT=.", "probe"), "")
        cases = [
            ("option-like names", "clocksync.exe README.txt LICENSE.txt THIRD-PARTY-NOTICES.txt "
             "probe -T -TT=./probe"),
            ("its members in another order",
             "README.txt clocksync.exe LICENSE.txt THIRD-PARTY-NOTICES.txt"),
            ("a member less", "clocksync.exe README.txt LICENSE.txt"),
        ]
        for number, (what, names) in enumerate(cases):
            folder = self.copy_of_release("zip-%d" % number)
            os.unlink(os.path.join(folder, self.zip))
            self.rezip(members, os.path.join(folder, self.zip), *names.split())
            sums_again(folder)
            self.refused("a zip with " + what, folder, self.key_file(), self.openpgp(),
                         message=re.escape(self.zip) + " does not hold exactly ")
            if os.path.exists(ran):
                fail("a zip with %s: %s" % (what, read(ran).decode(errors="replace")))

    def other_commits(self):
        """A build record that names another commit than the one checked out, whose
        scripts/release.sh would only leave a mark and fail: one that no branch holds, one that
        another branch holds, and the first with a rebuild handed over. Each is refused before
        anything is built or run."""
        ran = self.path("commit-ran")

        def git(*arguments, **options):
            return self.quiet(["git", "-C", self.checkout, *arguments], **options
                              ).stdout.decode().strip()

        def probe_commit(message):
            blob = git("hash-object", "-w", "--stdin", stdin=None, input=(
                '#!/bin/sh\necho "release.sh of %s ran" >>%s\nexit 1\n' % (message, ran))
                .encode())
            index = {**self.env, "GIT_INDEX_FILE": self.path("probe.index")}
            git("read-tree", self.head, env=index)
            git("update-index", "--cacheinfo", "100755,%s,scripts/release.sh" % blob, env=index)
            tree = git("write-tree", env=index)
            author = {"GIT_AUTHOR_NAME": "test", "GIT_AUTHOR_EMAIL": "test@clocksync.invalid",
                      "GIT_COMMITTER_NAME": "test",
                      "GIT_COMMITTER_EMAIL": "test@clocksync.invalid"}
            return git("commit-tree", "-p", self.head, "-m", message, tree,
                       env={**self.env, **author})

        def naming(name, commit):
            folder = self.copy_of_release(name)
            record = glob.glob(os.path.join(folder, "*.buildinfo"))[0]
            write(record, re.sub(r"(?m)^Git-Commit: .*$", "Git-Commit: " + commit,
                                 read(record).decode()))
            sums_again(folder)
            return folder
        no_branch = probe_commit("a commit no branch holds")
        other_branch = probe_commit("a commit another branch holds")
        git("branch", "other", other_branch)
        if git("branch", "-a", "--contains", no_branch):
            fail("a branch holds the commit that none should")
        built_again = {"CLOCKSYNC_REBUILD_DIR": None}
        named = "the release was built from %s, and .* has %s checked out" % (no_branch,
                                                                             self.head)
        cases = [
            ("a record naming a commit no branch holds", naming("no-branch", no_branch),
             built_again, named),
            ("a record naming a commit another branch holds", naming("other", other_branch),
             built_again, None),
            ("a record naming a commit no branch holds, its rebuild handed over",
             naming("no-branch-rebuilt", no_branch), {}, named),
        ]
        for what, folder, rebuild, message in cases:
            self.refused(what, folder, self.key_file(), self.openpgp(), rebuild,
                         message=message)
        if os.path.exists(ran):
            fail(read(ran).decode(errors="replace"))

        # A checkout with a change or a file git does not track: what would run is not the
        # commit alone.
        readme = os.path.join(self.checkout, "README.md")
        untracked = os.path.join(self.checkout, "untracked")
        for change, make in (("changed", lambda: open(readme, "a").write("changed\n")),
                             ("untracked", lambda: write(untracked, ""))):
            make()
            self.refused("a checkout with a file " + change,
                         self.copy_of_release("checkout-" + change), self.openpgp(),
                         message=".* has changed or untracked files")
            git("checkout", "-q", "--", "README.md")
            if os.path.exists(untracked):
                os.unlink(untracked)

    def swaps(self):
        """A file of the release swapped right after each read the script makes of it (the
        kernel holds the next read until the swap is done): whatever the script does then, the
        signatures vouch for the built files alone, and exit status 0 means the folder
        verifies, unless the swap came after the script's last read (its check at the end). A
        .deb swapped after the script copied it, which the new sums do not cover, ends the run
        with a message naming it. The zip's stand-in is a zip whose .exe differs in its DOS
        stub's message."""
        def without_zip_sums(folder):
            return [line for line in read(os.path.join(folder, "SHA256SUMS")).splitlines()
                    if not line.endswith(tuple(b"  " + z.encode() for z in self.zips))]
        names = [line.split("  ", 1)[1] for line in
                 read(os.path.join(self.dist, "SHA256SUMS")).decode().splitlines()]
        for name in names + ["SHA256SUMS"]:
            swapped = self.path("swapped")
            shutil.copyfile(os.path.join(self.dist, name), swapped)
            if name in self.zips:
                exe = self.exe_of(os.path.join(self.dist, name), "swapped-exe")
                flip_byte(exe, 80)
                os.replace(swapped, swapped + ".zip")  # zip adds .zip to a name without it
                self.rezip(os.path.dirname(exe), swapped + ".zip", "clocksync.exe")
                os.replace(swapped + ".zip", swapped)
            else:
                flip_byte(swapped, os.path.getsize(swapped) // 2)
            count = self.path("reads")
            attempt = 1
            while True:
                folder = self.copy_of_release("swap-%s-%d" % (name, attempt))
                what = "%s swapped after read %d" % (name, attempt)
                if os.path.exists(count):
                    os.unlink(count)
                status, output = self.run_sign(folder, self.key_file(), self.openpgp(), command=[
                    sys.executable, os.path.join(HERE, "swap_after_read.py"),
                    os.path.join(folder, name), swapped, str(attempt), count, self.sign, folder])
                if not os.path.exists(count):
                    sys.stderr.write(output)
                    fail(what + ": the swap could not be watched")
                reads = int(read(count))
                if reads < 1:
                    fail("sign-release.py never read " + name)
                if status == 0:
                    if reads != attempt and not sums_verify(folder):
                        fail(what + ": exit status 0, and the folder does not verify")
                    self.check_openpgp(folder, what, quietly=True)
                    if without_zip_sums(folder) != without_zip_sums(self.dist):
                        fail(what + ": the signed SHA256SUMS gives other sums than the release "
                             "built")
                    for zip_name in self.zips:
                        line = "%s  %s" % (hashlib.sha256(read(os.path.join(folder, zip_name)))
                                           .hexdigest(), zip_name)
                        if line.encode() not in read(os.path.join(folder, "SHA256SUMS")) \
                                .splitlines():
                            fail("%s: the signed SHA256SUMS does not give the sum of %s"
                                 % (what, zip_name))
                        self.check_signed_zip(folder, what, zip_name)
                elif not re.search("^sign-release: ", output, re.M):
                    sys.stderr.write(output)
                    fail(what + ": no message")
                if name == self.deb and attempt == 1:
                    if status == 0:
                        fail(what + ", its copy signed: exit status 0")
                    if not re.search("^sign-release: %s does not match the new SHA256SUMS"
                                     % re.escape(self.deb), output, re.M):
                        fail(what + ", its copy signed: the message does not name it")
                shutil.rmtree(folder)
                if reads <= attempt:
                    break
                attempt += 1
            print("%s: read %d time(s), swapped after each read, never signed" % (name, reads))

    def signer_not_root(self):
        """A signer who is not root, with no rebuild handed over: the commit is built again, the
        untouched release signs with exit status 0, and nothing is left behind. The signer is a
        user id of no account here, with a clone, the release, the keys and a TMPDIR of its own;
        a sudo first on its PATH writes down what would have run as root, and refuses. The id is
        this run's alone: another run of this test beside it has another process id, and so
        another signer, whose processes this one must not take for its own."""
        def taken(uid):
            return any(run(["getent", database, str(uid)], stdout=subprocess.DEVNULL)
                       .returncode == 0 for database in ("passwd", "group")) or \
                bool(processes_of(uid))

        def processes_of(uid):
            found = []
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and os.stat("/proc/" + entry).st_uid == uid:
                        found.append(entry)
                except OSError:
                    pass
            return found
        signer = 200000 + os.getpid()
        while taken(signer):
            signer += 4194304
        home = self.signer_home = tempfile.mkdtemp()
        for folder in ("bin", "tmp"):
            os.mkdir(os.path.join(home, folder))
        asked = os.path.join(home, "asked-sudo")
        write(os.path.join(home, "bin", "sudo"),
              '#!/bin/sh\necho "sudo $*" >>%s\nexit 1\n' % asked)
        os.chmod(os.path.join(home, "bin", "sudo"), 0o755)
        self.quiet(["git", "clone", "-q", "--no-local", "--no-checkout", self.repository,
                    os.path.join(home, "checkout")])
        self.quiet(["git", "-C", os.path.join(home, "checkout"), "checkout", "-q", "--detach",
                    self.head])
        shutil.copytree(self.dist, os.path.join(home, "release"), symlinks=True)
        for name in ("chain.pem", "locked.key"):
            shutil.copy(self.path(name), home)
        self.quiet(["chown", "-R", "%d:%d" % (signer, signer), home])

        def as_signer(*command):
            environment = {name: value for name, value in self.signer_env(
                self.key_file(), {"CLOCKSYNC_SIGN_CERT": os.path.join(home, "chain.pem"),
                                  "CLOCKSYNC_SIGN_KEY": os.path.join(home, "locked.key")})
                .items() if name not in ("GNUPGHOME", "SOFTHSM2_CONF", "CLOCKSYNC_REBUILD_DIR")}
            environment.update(HOME=home, TMPDIR=os.path.join(home, "tmp"),
                               PATH=os.path.join(home, "bin") + ":" + os.environ["PATH"])
            done = run(["setpriv", "--reuid=%d" % signer, "--regid=%d" % signer,
                        "--clear-groups", *command], cwd=home, env=environment,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            return done.returncode, done.stdout
        status, output = as_signer(os.path.join(home, "checkout", "scripts", "sign-release.py"),
                                   os.path.join(home, "release"))
        self.no_secret_in(output)
        output = output.decode("utf-8", "surrogateescape")
        if os.path.exists(asked):
            sys.stderr.write(output)
            fail("a signer who is not root was asked for root: " + read(asked).decode())
        if status != 0:
            sys.stderr.write(output)
            fail("a signer who is not root: exit status %d" % status)
        if not re.search("^Building %s again to compare" % self.head, output, re.M):
            fail("without a rebuild handed over, sign-release.py did not build the commit again")
        if not re.search("^Every file equals the rebuild of " + self.head, output, re.M):
            fail("no comparison with the rebuild")
        left = os.listdir(os.path.join(home, "tmp"))
        if left:
            fail("a signer who is not root: left in its TMPDIR: %s" % left)
        if as_signer("git", "-C", "checkout", "status", "--porcelain", "--ignored")[1]:
            fail("a signer who is not root: its checkout changed")

        # Ended processes that init has not yet reaped are not left behind; any other gets five
        # seconds to end.
        def still_running():
            running = []
            for process in processes_of(signer):
                try:
                    state = re.search(r"^State:\s*([A-Z])", read("/proc/%s/status" % process)
                                      .decode(), re.M)
                    if state and state.group(1) != "Z":
                        running.append(process + " " + read("/proc/%s/cmdline" % process)
                                       .replace(b"\0", b" ").decode(errors="replace"))
                except OSError:
                    pass
            return running
        for _ in range(50):
            if not still_running():
                break
            time.sleep(0.1)
        if still_running():
            fail("a signer who is not root: processes of its own still run: %s"
                 % still_running())
        self.check_signed_release(os.path.join(home, "release"),
                                  "signed by a user who is not root, rebuilt here")

    def signed_exes_under_wine(self):
        """Each signed .exe end to end under Wine, standing in for the configured one: x64 and
        x86 both."""
        tested = []
        for arch, configured_exe, suite in self.suites:
            signed_exe = self.exe_of(os.path.join(
                self.by_file, "clocksync-%s-windows-%s.zip" % (self.version, arch)),
                "signed-exe-" + arch)
            if read(signed_exe) == read(configured_exe):
                fail("the %s .exe to test is not the signed one" % arch)
            # The stand-in is what the suite reads: headers alone fail it.
            write(self.path("not-an-exe"), read(signed_exe)[:1024])
            if run([suite, "--gtest_filter=ShippedExe.*"], capture_output=True,
                   env={**self.env, "CLOCKSYNC_WINDOWS_EXE_UNDER_TEST": self.path("not-an-exe")}
                   ).returncode == 0:
                fail(suite + " does not test the .exe that stands in for the configured one")
            if run([suite], stdout=sys.stderr,
                   env={**self.env, "CLOCKSYNC_WINDOWS_EXE_UNDER_TEST": signed_exe}
                   ).returncode != 0:
                fail("the signed %s .exe fails %s" % (arch, suite))
            print("the signed %s .exe passes %s" % (arch, os.path.basename(suite)))
            tested.append(arch)
        # The x64 suite runs wherever Wine does; the x86 one where the kernel runs 32-bit
        # programs too (scripts/test.sh says where it does not).
        if "x64" not in tested:
            cannot_run_here("the signed x64 .exe did not run (CLOCKSYNC_WINDOWS_EXE); signed .exe "
                            "run for: %s" % " ".join(tested))

    def clean_up(self):
        # Every key, token, agent and server goes with the folders.
        for process in self.processes:
            process.kill()
            process.wait()
        if self.work:
            run(["gpgconf", "--kill", "all"], env=self.env, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            shutil.rmtree(self.work, ignore_errors=True)
        if self.signer_home:
            shutil.rmtree(self.signer_home, ignore_errors=True)


def main():
    arguments = sys.argv[1:]
    if len(arguments) < 3 or (len(arguments) - 3) % 3:
        sys.exit(__doc__)
    for tool in TOOLS:
        if not shutil.which(tool):
            cannot_run_here(tool + " is not installed (scripts/test.sh installs it)")
    if os.getuid() != 0:
        cannot_run_here("signed_release needs root (scripts/test.sh runs it so)")
    engines = run(["openssl", "version", "-e"], capture_output=True).stdout.decode()
    engine_dir = re.search(r'^ENGINESDIR: "(.*)"$', engines, re.M)
    for library in ((engine_dir.group(1) if engine_dir else "") + "/pkcs11.so", TOKEN_MODULE):
        if not os.path.isfile(library):
            cannot_run_here(library + " is missing (scripts/test.sh installs it)")
    # forge.py's signatures: Debian's Python with asn1crypto, as sign-release.py reads them.
    if run(["/usr/bin/python3", "-c", "import asn1crypto"]).returncode != 0:
        cannot_run_here("python3-asn1crypto is missing (scripts/test.sh installs it)")
    repository, dist, version = arguments[0], os.path.realpath(arguments[1]), arguments[2]
    suites = [tuple(arguments[i:i + 3]) for i in range(3, len(arguments), 3)]
    check = Check(repository, dist, version, suites)
    signal.signal(signal.SIGTERM, lambda received, _: sys.exit(128 + received))
    try:
        check.set_up()
        for part in (check.signing, check.tampering, check.bad_settings, check.differences,
                     check.signed_zips, check.signature_forms, check.odd_names,
                     check.zip_members, check.other_commits, check.swaps,
                     check.signer_not_root, check.signed_exes_under_wine):
            started = time.monotonic()
            part()
            print("-- %s: %.0f s" % (part.__name__, time.monotonic() - started), flush=True)
    except Failed as e:
        print("FAILED: " + str(e), file=sys.stderr)
        sys.exit(1)
    finally:
        sys.stdout.flush()
        check.clean_up()


if __name__ == "__main__":
    main()
