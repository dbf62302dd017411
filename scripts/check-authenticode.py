#!/usr/bin/python3
"""Whether an Authenticode signature, as sign-release.py takes it out of an .exe (the value in its
certificate table), is one that sign-release.py makes and holds nothing else: every byte of it
is the publisher's (its signed attributes and signature value, the content they cover), the
publisher's chain, the one time stamp of the authority named, or a fixed value of the form
osslsigncode writes, in DER.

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

from asn1crypto import algos, cms, core, pem, tsp, x509  # noqa: F401 (tsp: the time stamp)

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
SPC_PE_IMAGE_DATA = "1.3.6.1.4.1.311.2.1.15"
SPC_STATEMENT_TYPE = "1.3.6.1.4.1.311.2.1.11"
SPC_SP_OPUS_INFO = "1.3.6.1.4.1.311.2.1.12"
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


# What the publisher signs, in the types Authenticode gives it: each part decoded and encoded
# again, so that no byte of it (its headers outside the signed digest included) is taken unread.
class SpcString(core.Choice):
    _alternatives = [("unicode", core.BMPString, {"implicit": 0}),
                     ("ascii", core.IA5String, {"implicit": 1})]


class SpcSerializedObject(core.Sequence):
    _fields = [("class_id", core.OctetString), ("serialized_data", core.OctetString)]


class SpcLink(core.Choice):
    _alternatives = [("url", core.IA5String, {"implicit": 0}),
                     ("moniker", SpcSerializedObject, {"implicit": 1}),
                     ("file", SpcString, {"explicit": 2})]


class SpcPeImageFlags(core.BitString):
    _map = {0: "include_resources", 1: "include_debug_info", 2: "include_import_address_table"}


class SpcPeImageData(core.Sequence):
    _fields = [("flags", SpcPeImageFlags), ("file", SpcLink, {"explicit": 0, "optional": True})]


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]
    _oid_pair = ("type", "value")
    _oid_specs = {SPC_PE_IMAGE_DATA: SpcPeImageData}


class SpcIndirectDataContent(core.Sequence):
    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", algos.DigestInfo)]


# Signed data of version 1 holds its content in the form of PKCS #7.
class SignedContent(cms.ContentInfo):
    _oid_specs = {**cms.ContentInfo._oid_specs, SPC_INDIRECT_DATA: SpcIndirectDataContent}


class SpcStatementType(core.SequenceOf):
    _child_spec = core.ObjectIdentifier


class SpcSpOpusInfo(core.Sequence):
    _fields = [("program_name", SpcString, {"explicit": 0, "optional": True}),
               ("more_info", SpcLink, {"explicit": 1, "optional": True})]


class SetOfSpcStatementType(core.SetOf):
    _child_spec = SpcStatementType


class SetOfSpcSpOpusInfo(core.SetOf):
    _child_spec = SpcSpOpusInfo


class SignedAttribute(cms.CMSAttribute):
    _oid_specs = {**cms.CMSAttribute._oid_specs, SPC_STATEMENT_TYPE: SetOfSpcStatementType,
                  SPC_SP_OPUS_INFO: SetOfSpcSpOpusInfo}


class SignedAttributes(cms.CMSAttributes):
    _child_spec = SignedAttribute


class CertificatesInOrder(core.SequenceOf):
    _child_spec = cms.CertificateChoices


class Attribute(cms.CMSAttribute):
    _oid_specs = {}  # any unsigned attribute but the time stamp: its value's bytes, unread


class Attributes(cms.CMSAttributes):
    _child_spec = Attribute


class SignerInfo(cms.SignerInfo):
    _fields = fields(cms.SignerInfo, signed_attrs=SignedAttributes, unsigned_attrs=Attributes)


class SignerInfos(cms.SignerInfos):
    _child_spec = SignerInfo


class SignedData(cms.SignedData):
    _fields = fields(cms.SignedData, certificates=CertificatesInOrder, signer_infos=SignerInfos)

    def _content_spec(self):
        return SignedContent if self["version"].native == "v1" else cms.EncapsulatedContentInfo

    _spec_callbacks = {"encap_content_info": _content_spec}


class ContentInfo(cms.ContentInfo):
    _oid_specs = {**cms.ContentInfo._oid_specs, "signed_data": SignedData}


class TimeStamps(core.SetOf):
    _child_spec = ContentInfo


Attribute._oid_specs["microsoft_time_stamp_token"] = TimeStamps


def shortest_headers(data, what):
    """Every value in DATA, a run of BER values, and every value inside them has its tag and
    length in their one DER form: the tag in one byte (no type here has a number above 30), the
    length definite and in the fewest bytes. What asn1crypto reads as Any it writes back as it
    came, headers and all: this holds those too."""
    position = 0
    while position < len(data):
        tag = data[position]
        require(tag & 0x1F != 0x1F, what + " has a tag in more than one byte")
        length = data[position + 1]
        position += 2
        if length & 0x80:
            count = length & 0x7F
            length = int.from_bytes(data[position:position + count], "big")
            require(count > 0 and data[position] != 0 and length >= 0x80,
                    what + " has a length not in its shortest form")
            position += count
        end = position + length
        require(end <= len(data), what + " has a value longer than what holds it")
        if tag & 0x20:
            shortest_headers(data[position:end], what)
        position = end


def encodes_again_as_it_came(value):
    """Whether VALUE, and every value inside it, is in DER: each encoded again from its parts (a
    primitive from its value, a structure from its members' bytes, less the defaults, a set's
    members in DER's order) gives the bytes it came as. One value at a time, its members checked
    first, so that the whole takes as long as its size: asn1crypto's own dump(force=True) of the
    whole encodes each member again once for every structure around it, seconds for a time
    stamp. What asn1crypto reads as Any it writes back as it came (shortest_headers holds those).
    """
    if isinstance(value, core.Void):
        return True
    original = value.dump()
    if isinstance(value, core.Any):
        return value._parsed is None or encodes_again_as_it_came(value._parsed[0])
    if isinstance(value, core.Choice):
        if not encodes_again_as_it_came(value.chosen):
            return False
        value.contents = value.chosen.dump()
        value._header = None
    elif isinstance(value, (core.Sequence, core.SequenceOf)):
        if value.__class__ is core.Sequence and not value._fields:
            return True  # a structure of no known type, written back as it came
        if value.children is None:
            value._parse_children()
        members = (value._lazy_child(index) for index in range(len(value.children))) \
            if isinstance(value, core.Sequence) else iter(value)
        if not all(encodes_again_as_it_came(member) for member in members):
            return False
        value._set_contents()
        # Its bytes are its members' now: a member asn1crypto filled in itself (a default,
        # NULL parameters) no longer has every structure around it encoded again at each read.
        value._mutated = False
    elif isinstance(value, core.ParsableOctetString) and value._parsed is not None:
        if not encodes_again_as_it_came(value._parsed[0]):
            return False
        value.contents = None
        value.set(value._parsed[0].dump())
    else:
        value.dump(force=True)
    return value.dump() == original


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
    require(not any(isinstance(value, core.Any) for attribute in signer["signed_attrs"]
                    for value in attribute["values"]),
            what + " has a signed attribute of a type this check does not decode")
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
    time_stamp_info = signed_data["encap_content_info"]["content"]
    shortest_headers(time_stamp_info.contents, what + "'s information")
    imprint = time_stamp_info.parsed["message_imprint"]
    algorithm = imprint["hash_algorithm"]["algorithm"].native
    require(algorithm in TIME_STAMP_DIGESTS, what + " is not of a SHA-2 hash")
    # Its parameters are read as Any: NULL, as osslsigncode asks, or none, byte for byte.
    require(imprint["hash_algorithm"].dump() in
            (digest_algorithm(algorithm), cms.DigestAlgorithm({"algorithm": algorithm}).dump()),
            what + "'s hash algorithm has parameters other than NULL")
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
        canonical = encodes_again_as_it_came(signature) and signature.dump() == data
    except (ValueError, TypeError, KeyError, OverflowError) as e:
        raise Refused("it does not decode in the form osslsigncode writes") from e
    require(canonical, "it is not in DER, byte for byte")
    shortest_headers(data, "it")

    require(signature["content_type"].native == "signed_data", "it is not signed data")
    signed_data = signature["content"]
    require(signed_data["version"].native == "v1", "its version is not 1")
    require(signed_data["encap_content_info"]["content_type"].dotted == SPC_INDIRECT_DATA,
            "it does not sign an .exe's digest")
    content = signed_data["encap_content_info"]["content"]
    require(content["data"]["type"].dotted == SPC_PE_IMAGE_DATA,
            "it does not sign the digest of a PE file")
    require(content["message_digest"]["digest_algorithm"].dump() == digest_algorithm("sha256"),
            "the .exe's digest is not sha256 with NULL parameters")
    # The chain's order is not signed, the PE data's flags are: each order osslsigncode writes is
    # taken only with the flags the same version signs. Debian 13's (2.9) flags "include
    # resources" and writes the chain in DER's order of a set; Debian 12's (2.5) flags nothing and
    # writes the chain in the order it is given, the signer's certificate first.
    flags = content["data"]["value"]["flags"].native
    require(flags in (set(), {"include_resources"}),
            "the flags of its PE file's data are not those osslsigncode signs")
    in_order = sorted(c.dump() for c in chain) if flags else [c.dump() for c in chain]
    require(certificates(signed_data) == in_order,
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
    except (ValueError, TypeError, KeyError, IndexError, OverflowError):
        print("a part of it does not decode in the form osslsigncode writes", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
