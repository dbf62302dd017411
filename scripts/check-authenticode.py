#!/usr/bin/python3
"""Whether an Authenticode signature, as `osslsigncode extract-signature` takes it out of an .exe,
is one that sign-release.sh makes and holds nothing else: every byte of it is the publisher's
(its signed attributes and signature value, the content they cover), the publisher's chain, the
one time stamp of the authority named, or a fixed value of the form osslsigncode writes, in DER.

    check-authenticode.py SIGNATURE CHAIN [TSA_CHAIN]

CHAIN is the publisher's certificate chain (PEM), its code-signing certificate first. TSA_CHAIN,
when given, is the time-stamp authority's chain (PEM), in the order its time stamps carry it:
the signature must then carry exactly one RFC 3161 time stamp of that authority over its own
signature value; without it, the signature must carry no time stamp. Exit status 0 when the
signature is that; 2 when it carries a time stamp and no TSA_CHAIN names the authority; else 1.
Either failure writes one line on standard error that says why.
"""

import hashlib
import os
import subprocess
import sys
import tempfile

from asn1crypto import cms, core, pem, tsp, x509  # noqa: F401 (tsp teaches cms the time stamp)

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TIME_STAMP_DIGESTS = ("sha256", "sha384", "sha512")
SYSTEM_CERTIFICATES = "/etc/ssl/certs/ca-certificates.crt"


class Refused(Exception):
    pass


class TimeStampNotNamed(Refused):
    pass


def require(condition, reason):
    if not condition:
        raise Refused(reason)


# A signature's certificates as OpenSSL writes them, in the order they are held: asn1crypto
# would sort them as a DER set when it encodes them again, and time stamps keep their own order.
def fields(base, **types):
    return [(name, types.get(name, kind), *options) for name, kind, *options in base._fields]


class CertificatesInOrder(core.SequenceOf):
    _child_spec = cms.CertificateChoices


class Attribute(cms.CMSAttribute):
    _oid_specs = {}  # any unsigned attribute but the time stamp: its value's bytes, unread


class Attributes(cms.CMSAttributes):
    _child_spec = Attribute


class SignerInfo(cms.SignerInfo):
    _fields = fields(cms.SignerInfo, unsigned_attrs=Attributes)


class SignerInfos(cms.SignerInfos):
    _child_spec = SignerInfo


class SignedData(cms.SignedData):
    _fields = fields(cms.SignedData, certificates=CertificatesInOrder, signer_infos=SignerInfos)


class ContentInfo(cms.ContentInfo):
    _oid_specs = {**cms.ContentInfo._oid_specs, "signed_data": SignedData}


class TimeStamps(core.SetOf):
    _child_spec = ContentInfo


Attribute._oid_specs["microsoft_time_stamp_token"] = TimeStamps


def digest_algorithm(name):
    """A digest algorithm as OpenSSL writes it in a signature: NULL parameters."""
    return cms.DigestAlgorithm({"algorithm": name, "parameters": core.Null()}).dump()


def signature_algorithm(certificate, digest):
    """The signature algorithm OpenSSL writes for the key of CERTIFICATE."""
    key = certificate.public_key.algorithm
    if key == "rsa":
        return cms.SignedDigestAlgorithm({"algorithm": "rsassa_pkcs1v15",
                                          "parameters": core.Null()}).dump()
    if key == "ec":
        return cms.SignedDigestAlgorithm({"algorithm": digest + "_ecdsa"}).dump()
    raise Refused("its signer's key is neither RSA nor EC, which osslsigncode signs with")


def issuer_and_serial(certificate):
    return cms.IssuerAndSerialNumber({"issuer": certificate.issuer,
                                      "serial_number": certificate.serial_number}).dump()


def read_chain(path, what):
    with open(path, "rb") as f:
        blocks = pem.unarmor(f.read(), multiple=True)
        chain = [x509.Certificate.load(der, strict=True) for kind, _, der in blocks
                 if kind == "CERTIFICATE"]
    if not chain:
        raise Refused(what + " holds no certificate")
    return chain


def certificates(signed_data):
    found = signed_data["certificates"]
    if isinstance(found, core.Void):
        return []
    require(all(choice.name == "certificate" for choice in found),
            "it carries something other than a certificate")
    return [choice.chosen.dump() for choice in found]


def check_signer(signed_data, certificate, digest, what):
    """SIGNED_DATA has one signer, CERTIFICATE's, which signed attributes with DIGEST."""
    require(isinstance(signed_data["crls"], core.Void), what + " carries a revocation list")
    signers = signed_data["signer_infos"]
    require(len(signers) == 1, what + " has more than one signer")
    signer = signers[0]
    require(signer["version"].native == "v1", what + ": its signer's version is not 1")
    require(signer["sid"].name == "issuer_and_serial_number" and
            signer["sid"].chosen.dump() == issuer_and_serial(certificate),
            what + " is not signed by the first certificate of its chain")
    require(signer["digest_algorithm"].dump() == digest_algorithm(digest),
            what + ": its signer's digest algorithm is not " + digest + " with NULL parameters")
    require([a.dump() for a in signed_data["digest_algorithms"]] == [digest_algorithm(digest)],
            what + " does not name " + digest + " alone as its digest algorithm")
    require(signer["signature_algorithm"].dump() == signature_algorithm(certificate, digest),
            what + ": its signature algorithm is not the one osslsigncode writes for the key")
    require(not isinstance(signer["signed_attrs"], core.Void), what + " has no signed attributes")
    return signer


def check_time_stamp(token, signature_value, tsa_chain, tsa_chain_path):
    """TOKEN is one RFC 3161 time stamp of the authority over SIGNATURE_VALUE, its chain alone."""
    what = "its time stamp"
    require(token["content_type"].native == "signed_data", what + " is not signed data")
    signed_data = token["content"]
    require(signed_data["version"].native == "v3", what + ": its version is not 3")
    require(signed_data["encap_content_info"]["content_type"].native == "tst_info",
            what + " holds no time-stamp information")
    signers = signed_data["signer_infos"]
    require(len(signers) > 0, what + " has no signer")
    digest = signers[0]["digest_algorithm"]["algorithm"].native
    require(digest in TIME_STAMP_DIGESTS, what + " is not signed with SHA-2")
    signer = check_signer(signed_data, tsa_chain[0], digest, what)
    require(isinstance(signer["unsigned_attrs"], core.Void), what + " has unsigned attributes")
    require(certificates(signed_data) == [c.dump() for c in tsa_chain],
            what + " does not carry exactly the chain CLOCKSYNC_TSA_CHAIN names, in its order")
    imprint = signed_data["encap_content_info"]["content"].parsed["message_imprint"]
    algorithm = imprint["hash_algorithm"]["algorithm"].native
    require(algorithm in TIME_STAMP_DIGESTS, what + " is not of a SHA-2 hash")
    hashed = hashlib.new(algorithm, signature_value).digest()
    require(imprint["hashed_message"].native == hashed, what + " is not of this signature")
    # The authority's signature, its certificate and the imprint, by OpenSSL.
    with tempfile.TemporaryDirectory() as folder:
        token_file = os.path.join(folder, "token.der")
        trusted = os.path.join(folder, "trusted.pem")
        with open(token_file, "wb") as f:
            f.write(token.dump())
        with open(trusted, "wb") as f:
            with open(tsa_chain_path, "rb") as chain:
                f.write(chain.read())
            if os.path.isfile(SYSTEM_CERTIFICATES):
                with open(SYSTEM_CERTIFICATES, "rb") as system:
                    f.write(b"\n" + system.read())
        verified = subprocess.run(
            ["openssl", "ts", "-verify", "-token_in", "-in", token_file, "-digest", hashed.hex(),
             "-CAfile", trusted], stdin=subprocess.DEVNULL, capture_output=True, check=False)
    require(verified.returncode == 0,
            what + " does not verify against the chain CLOCKSYNC_TSA_CHAIN names")


def check(signature_path, chain_path, tsa_chain_path):
    chain = read_chain(chain_path, "the publisher's chain")
    tsa_chain = read_chain(tsa_chain_path, "CLOCKSYNC_TSA_CHAIN") if tsa_chain_path else None
    with open(signature_path, "rb") as f:
        data = f.read()
    # Any encoding but DER, any byte the structure does not name, is another form.
    try:
        signature = ContentInfo.load(data, strict=True)
        canonical = signature.dump(force=True) == data
    except (ValueError, TypeError, KeyError, OverflowError) as e:
        raise Refused("it does not decode in the form osslsigncode writes") from e
    require(canonical, "it is not in DER, byte for byte")

    require(signature["content_type"].native == "signed_data", "it is not signed data")
    signed_data = signature["content"]
    require(signed_data["version"].native == "v1", "its version is not 1")
    require(signed_data["encap_content_info"]["content_type"].dotted == SPC_INDIRECT_DATA,
            "it does not sign an .exe's digest")
    # osslsigncode writes the chain in DER's order of a set.
    require(certificates(signed_data) == sorted(c.dump() for c in chain),
            "it does not carry exactly the publisher's chain, in the order osslsigncode writes it")
    signer = check_signer(signed_data, chain[0], "sha256", "it")

    unsigned = signer["unsigned_attrs"]
    attributes = [] if isinstance(unsigned, core.Void) else list(unsigned)
    if tsa_chain is None:
        if attributes:
            time_stamps = ("microsoft_time_stamp_token", "counter_signature")
            if any(a["type"].native in time_stamps for a in attributes):
                raise TimeStampNotNamed("it carries a time stamp")
            raise Refused("it has unsigned attributes")
        return
    require(attributes, "it carries no time stamp, and CLOCKSYNC_TSA_CHAIN names an authority")
    require(len(attributes) == 1 and
            attributes[0]["type"].native == "microsoft_time_stamp_token" and
            len(attributes[0]["values"]) == 1,
            "it carries other unsigned attributes than one RFC 3161 time stamp")
    check_time_stamp(attributes[0]["values"][0], signer["signature"].native, tsa_chain,
                     tsa_chain_path)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    try:
        check(sys.argv[1], sys.argv[2], sys.argv[3] if len(sys.argv) == 4 else None)
    except TimeStampNotNamed as e:
        print(e, file=sys.stderr)
        sys.exit(2)
    except Refused as e:
        print(e, file=sys.stderr)
        sys.exit(1)
    except (ValueError, TypeError, KeyError, OverflowError):
        print("a part of it does not decode in the form osslsigncode writes", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
