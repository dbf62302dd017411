#!/usr/bin/env python3
"""Changes a signed release the way an attacker would, out of sight of the usual tools.

    forge.py certificate-table EXE BYTES
        Grows the Authenticode certificate table of the signed PE file EXE by BYTES bytes of
        0xA5, inside its one WIN_CERTIFICATE: the signature itself, and so its verification,
        stays as it was.
    forge.py hidden-entry ZIP NAME FILE
        Puts a local entry NAME holding FILE's bytes in ZIP, after its other entries and before
        the central directory, which does not name it: unzip shows the members as before, a
        reader that walks local entries in order finds NAME twice.
    forge.py signature EXE FORM [FILE]
        Rewrites the Authenticode signature of EXE in place, leaving every byte the publisher
        signed as it was; the .exe's certificate table then holds the new signature alone, laid
        out as osslsigncode lays it out. A payload is 64 KiB of the attacker's choice. FORM:
          time-stamp-value          the RFC 3161 time stamp's value a payload
          countersignature-value    in its place the older countersignature, a payload its value
          time-stamp-of OTHER_EXE   the time stamp of OTHER_EXE's signature in its place
          digest-parameters         a payload as the signer's digest algorithm's parameters
          signature-parameters      a payload as its signature algorithm's parameters
          version                   a payload as the signature's version INTEGER
          time-stamp-attribute      an unsigned attribute, a payload, on the time stamp's signer
          time-stamp-certificate PEM  the certificate in PEM added to the time stamp's
          time-stamp-signature      a bit of the time stamp's signature value flipped
          time-stamp-signer         a second signer in the time stamp, a copy of its own
          no-time-stamp             the time stamp taken away
          certificates-swapped      the signature's two certificates in the other order
          integer-padding           the time stamp's signer's version, INTEGER 1, with a zero
                                    in front: BER, not DER, in a part no signature covers
          content-length            the length of the signed content (what the publisher's
                                    digest is of, less its header) in long form, zeros in front
    The signature forms need asn1crypto (python3-asn1crypto).
"""

import io
import struct
import sys
import zipfile

PAYLOAD = b"\xa5" * 65536  # bytes of the attacker's choice


def certificate_table_entry(exe, data):
    """Where the PE file's data directory names its certificate table, the table's offset and
    size; the table must end the file."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    entry = directories + 4 * 8  # IMAGE_DIRECTORY_ENTRY_SECURITY
    offset, size = struct.unpack_from("<II", data, entry)
    if size == 0 or offset + size != len(data):
        sys.exit("forge.py: no certificate table at the end of " + exe)
    return entry, offset, size


def certificate_table(exe, count):
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    entry, offset, size = certificate_table_entry(exe, data)
    length = struct.unpack_from("<I", data, offset)[0]
    data[offset + length:offset + length] = b"\xa5" * count
    struct.pack_into("<I", data, offset, length + count)
    struct.pack_into("<I", data, entry + 4, size + count)
    with open(exe, "wb") as f:
        f.write(data)


def hidden_entry(path, name, member):
    with open(path, "rb") as f:
        data = f.read()
    end = data.rindex(b"PK\x05\x06")
    central = struct.unpack_from("<I", data, end + 16)[0]
    extra = io.BytesIO()
    with zipfile.ZipFile(extra, "w", zipfile.ZIP_DEFLATED) as z:
        with open(member, "rb") as f:
            z.writestr(zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0)), f.read())
    extra = extra.getvalue()
    local = extra[:struct.unpack_from("<I", extra, extra.rindex(b"PK\x05\x06") + 16)[0]]
    # Every offset in the central directory still points at its own entry; only the directory moves.
    result = bytearray(data[:central] + local + data[central:])
    struct.pack_into("<I", result, end + len(local) + 16, central + len(local))
    with open(path, "wb") as f:
        f.write(result)


def signature_of(exe):
    """The DER signature in EXE's one WIN_CERTIFICATE, without the padding after it."""
    from asn1crypto import parser

    with open(exe, "rb") as f:
        data = f.read()
    _, offset, _ = certificate_table_entry(exe, data)
    length = struct.unpack_from("<I", data, offset)[0]
    table = data[offset + 8:offset + length]
    return table[:parser.peek(table)]


def pe_checksum(data, field):
    """The PE checksum of DATA, whose checksum field is at FIELD: its 16-bit words added with
    their carries, the field left out, and the length added."""
    total = 0
    for i in range(0, len(data) - 1, 2):
        if i not in (field, field + 2):
            total += struct.unpack_from("<H", data, i)[0]
            total = (total & 0xFFFF) + (total >> 16)
    if len(data) % 2:
        total += data[-1]
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def replace_signature(exe, signature):
    """EXE with SIGNATURE as its one WIN_CERTIFICATE, padded to 8 bytes and its checksum made
    again, as osslsigncode writes a signed .exe."""
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    entry, offset, _ = certificate_table_entry(exe, data)
    table = signature + b"\0" * (-len(signature) % 8)
    table = struct.pack("<IHH", 8 + len(table), 0x0200, 2) + table
    struct.pack_into("<II", data, entry, offset, len(table))
    data = data[:offset] + table
    field = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64  # the optional header's CheckSum
    struct.pack_into("<I", data, field, pe_checksum(data, field))
    with open(exe, "wb") as f:
        f.write(data)


def kept_as_read(value):
    """VALUE, with no header that ends in 0x80 kept from its reading. asn1crypto takes such a
    header for an indefinite length, though a definite one can end so too (0x0780 bytes), and
    encodes the whole value again, the forged part in it too: a header made again from its
    contents gives the same bytes, and the rest is kept as it was read."""
    from asn1crypto import core

    if value._header is not None and value._header[-1:] == b"\x80":
        value._header = None
    inside = []
    if isinstance(value, (core.Sequence, core.SequenceOf)) and value.children is not None:
        inside = [child for child in value.children if isinstance(child, core.Asn1Value)]
    elif isinstance(value, (core.Choice, core.Any)) and value._parsed is not None:
        inside = [value.chosen if isinstance(value, core.Choice) else value._parsed[0]]
    for child in inside:
        kept_as_read(child)
    return value


def forged_signature(exe, form, argument):
    """The signature of EXE (DER) in FORM: see FORMS."""
    from asn1crypto import cms, core, parser, pem, tsp, x509  # noqa: F401 (tsp: time stamps)

    original = signature_of(exe)
    signature = cms.ContentInfo.load(original)
    signed_data = signature["content"]
    signer = signed_data["signer_infos"][0]

    def time_stamp():
        return signer["unsigned_attrs"][0]["values"][0]["content"]

    def with_parameters(algorithm, parameters):
        return algorithm.load(parser.emit(0, 1, 16, algorithm["algorithm"].dump() + parameters))

    def attributes(kind, value):
        """Unsigned attributes: one of KIND, its value VALUE (DER) whatever KIND says it is."""
        attribute = parser.emit(0, 1, 16, cms.CMSAttributeType(kind).dump() +
                                parser.emit(0, 1, 17, value))
        return cms.CMSAttributes.load(parser.emit(0, 1, 17, attribute))

    payload = core.OctetString(PAYLOAD)
    if form == "time-stamp-value":
        signer["unsigned_attrs"] = attributes("microsoft_time_stamp_token", payload.dump())
    elif form == "countersignature-value":
        signer["unsigned_attrs"] = attributes("counter_signature", payload.dump())
    elif form == "time-stamp-of":
        other = cms.ContentInfo.load(signature_of(argument))
        signer["unsigned_attrs"] = other["content"]["signer_infos"][0]["unsigned_attrs"].copy()
    elif form == "digest-parameters":
        signer["digest_algorithm"] = with_parameters(signer["digest_algorithm"], payload.dump())
    elif form == "signature-parameters":
        signer["signature_algorithm"] = with_parameters(signer["signature_algorithm"],
                                                        payload.dump())
    elif form == "version":
        version = int.from_bytes(PAYLOAD, "big")
        signed_data["version"] = cms.CMSVersion(version)
    elif form == "time-stamp-attribute":
        time_stamp()["signer_infos"][0]["unsigned_attrs"] = attributes("1.3.6.1.4.1.99999.2",
                                                                       payload.dump())
    elif form == "time-stamp-certificate":
        with open(argument, "rb") as f:
            _, _, der = pem.unarmor(f.read())
        time_stamp()["certificates"].append(
            cms.CertificateChoices("certificate", x509.Certificate.load(der)))
    elif form == "time-stamp-signature":
        time_stamp_signer = time_stamp()["signer_infos"][0]
        value = bytearray(time_stamp_signer["signature"].native)
        value[-1] ^= 1
        time_stamp_signer["signature"] = bytes(value)
    elif form == "time-stamp-signer":
        signers = time_stamp()["signer_infos"]
        signers.append(signers[0].copy())
    elif form == "integer-padding":
        time_stamp_signer = time_stamp()["signer_infos"][0]
        time_stamp_signer["version"] = cms.CMSVersion.load(b"\x02\x02\x00\x01")
    elif form == "no-time-stamp":
        del signer["unsigned_attrs"]
    elif form == "content-length":
        content_info = signed_data["encap_content_info"]
        _, _, _, header, contents, _ = parser.parse(content_info["content"].dump(), strict=True)
        _, _, _, header, contents, _ = parser.parse(contents, strict=True)  # in its [0]
        long_form = header[:1] + b"\x84" + len(contents).to_bytes(4, "big") + contents
        signed_data["encap_content_info"] = content_info.load(parser.emit(
            0, 1, 16, content_info["content_type"].dump() + parser.emit(2, 1, 0, long_form)))
    elif form == "certificates-swapped":
        first, second = (c.chosen.dump() for c in signed_data["certificates"])
        return original.replace(first + second, second + first)
    else:
        sys.exit("forge.py: no signature form " + form)
    return kept_as_read(signature).dump()


def main():
    if sys.argv[1:2] == ["certificate-table"] and len(sys.argv) == 4:
        certificate_table(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["hidden-entry"] and len(sys.argv) == 5:
        hidden_entry(*sys.argv[2:])
    elif sys.argv[1:2] == ["signature"] and len(sys.argv) in (4, 5):
        exe, form = sys.argv[2:4]
        forged = forged_signature(exe, form, sys.argv[4] if len(sys.argv) == 5 else None)
        if forged == signature_of(exe):
            sys.exit("forge.py: the signature of " + exe + " is already in the form " + form)
        replace_signature(exe, forged)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
