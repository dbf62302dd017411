#!/usr/bin/env python3
"""Runs a command and swaps a file under it: once the command has read FILE READS times, FILE's
bytes become REPLACEMENT's, before anything can open it again. The kernel holds every open of
FILE until this program lets it go on (fanotify, which needs CAP_SYS_ADMIN), so the swap lands
between those two reads whatever the timing. Writes how many times the command read FILE to
COUNT, and ends with the command's exit status.

    swap_after_read.py FILE REPLACEMENT READS COUNT COMMAND...
"""

import ctypes
import os
import select
import struct
import sys

FAN_CLOEXEC = 0x1
FAN_NONBLOCK = 0x2
FAN_CLASS_CONTENT = 0x4
FAN_MARK_ADD = 0x1
FAN_CLOSE_NOWRITE = 0x10
FAN_OPEN_PERM = 0x10000
FAN_ALLOW = 0x1
AT_FDCWD = -100
EVENT = struct.Struct("IBBHQii")  # struct fanotify_event_metadata
RESPONSE = struct.Struct("iI")  # struct fanotify_response


def main():
    path, replacement, reads, count, command = (
        sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5:])
    with open(replacement, "rb") as source:
        swapped_bytes = source.read()
    # Opened before the mark: writing through it is not an open the command could be told of.
    target = os.open(path, os.O_WRONLY)

    libc = ctypes.CDLL(None, use_errno=True)
    libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                   ctypes.c_char_p]
    group = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK,
                               os.O_RDONLY | os.O_LARGEFILE | os.O_CLOEXEC)
    if group < 0:
        sys.exit(f"swap_after_read: fanotify_init: {os.strerror(ctypes.get_errno())}")
    if libc.fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_CLOSE_NOWRITE, AT_FDCWD,
                          os.fsencode(path)) < 0:
        sys.exit(f"swap_after_read: fanotify_mark: {os.strerror(ctypes.get_errno())}")

    opened = closed = 0
    swapped = False

    def swap():
        nonlocal swapped
        if not swapped:
            os.ftruncate(target, 0)
            os.pwrite(target, swapped_bytes, 0)
            swapped = True

    def handle_events():
        nonlocal opened, closed
        while True:
            try:
                buffer = os.read(group, 4096)
            except BlockingIOError:
                return
            offset = 0
            while offset < len(buffer):
                length, _, _, _, mask, fd, _ = EVENT.unpack_from(buffer, offset)
                offset += length
                if mask & FAN_CLOSE_NOWRITE:
                    closed += 1
                    if closed == reads:
                        swap()
                if mask & FAN_OPEN_PERM:
                    opened += 1
                    if opened > reads:
                        swap()  # the read after the READS-th sees the replacement
                    os.write(group, RESPONSE.pack(fd, FAN_ALLOW))
                if fd >= 0:
                    os.close(fd)

    child = os.fork()
    if child == 0:
        os.close(group)
        os.close(target)
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)
    while True:
        select.select([group], [], [], 0.1)
        handle_events()
        done, status = os.waitpid(child, os.WNOHANG)
        if done:
            break
    handle_events()  # the closes of the command's last moments
    with open(count, "w") as out:
        out.write(f"{closed}\n")
    sys.exit(os.waitstatus_to_exitcode(status))


if __name__ == "__main__":
    main()
