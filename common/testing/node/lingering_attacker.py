# A hostile peer whose passed files make their last close wait as long as it
# likes, for whoever holds that close. Run by a user other than the host's;
# the FUSE kinds in a user and mount namespace of its own (unshare -Urm).
#
#   python3 lingering_attacker.py linger <socket path> <connections> [--paced] [--out-of-band]
#   python3 lingering_attacker.py fuse-dirty <socket path> <connections> <fuse device> <mount point> [--paced]
#   python3 lingering_attacker.py overlay <fuse device> <folder> <program> [--silent-close] [--release-on-stdin]
#                                         [--silent] [--silent-to <pid>]
#   python3 lingering_attacker.py mounted <fuse device> <folder> <program> <uid> [--bundle]
#
# linger: a TCP socket on loopback whose far end this process holds and
# never reads, its send buffer full and SO_LINGER set to 600 s.
# fuse-dirty: a file of its own FUSE mount, with the writeback cache, whose
# server never answers a WRITE; once the file is passed (and this process's
# own copy closed), a page of it is dirtied through a second descriptor.
# Each of the connections connects and passes one such file with a byte at
# once, then sends a plain byte; each line "pass" on stdin does so once more
# on every connection still open. --out-of-band: the byte that carries the
# file is sent out of band (MSG_OOB), which peeks pass over. Prints "sent <i>", or "unsent <i> <errno name>" when the socket
# refuses it, for every pass, and "ready <server pid>" first for FUSE.
#
# overlay: a FUSE mount at <folder>/fuse holding a copy of <program>, and a
# read-only overlay over it at <folder>/overlay, whose lower files the kernel
# opens with this user's rights for whoever opens the overlay's. The server
# answers processes of this user and never another's open ("held <pid>").
# With --silent-close it answers another's open instead, fails its stat
# (EIO) and never answers its close ("flush <pid>"). With --release-on-stdin
# each line "release" on stdin answers the oldest open it holds ("released
# <pid>"), and every later open of that process or thread. With --silent it
# never answers another's open, stat, read or close ("held <pid>" for an
# open, "ignored <request> <pid>" for the rest). With --silent-to <pid> it
# does so to the process <pid> alone (any of its threads) and answers every
# other process, root's too. Prints "ready <server pid>".
#
# mounted: run by root as the setuid mount helper a user's FUSE mount goes
# through, mounts FUSE at <folder>/fuse in the caller's own mount namespace
# for user <uid> (allow_other, as where the helper's configuration allows
# it), holding a copy of <program>, and serves it as that user, the same
# bytes to every reader. Prints "ready <server pid>"; the caller unmounts it.
# With --bundle the copy is "Silent.app/Contents/MacOS/program" and beside it
# lies "Silent.app/Contents/Info.plist", of which the server answers nothing
# (its lookup, or any request on it, prints "held <request> <pid>").
#
# Stays until killed: first this process, then the server, whose end aborts
# the mount and so frees whatever still waits on it.

import ctypes
import errno
import os
import select
import signal
import socket
import struct
import sys

from fuse_attacker import mount, reply

LOOKUP, FORGET, GETATTR, SETATTR, OPEN, READ, WRITE, STATFS, RELEASE, FLUSH, INIT = 1, 2, 3, 4, 14, 15, 16, 17, 18, 25, 26
INTERRUPT, BATCH_FORGET = 36, 42
ENOENT, EIO, ENOSYS = 2, 5, 38
ROOT = 1
WRITEBACK_CACHE = 1 << 16


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def attr(node, mode, size):
    # ino, size, blocks, atime, mtime, ctime, three nsecs, mode, nlink, uid, gid, rdev, blksize, flags
    return struct.pack("<QQQQQQIIIIIIIIII", node, size, (size + 511) // 512, 0, 0, 0, 0, 0, 0, mode, 1, 0, 0, 0,
                       4096, 0)


class Files:
    """The mount's files: "program" with the given bytes, or any name "f<N>" (13 bytes each)."""

    def __init__(self, program=None):
        self.program = program
        self.names = {}

    def lookup_in(self, node, name):
        return self.lookup(name) if node == ROOT else None

    def silent(self, opcode, node, body):
        return None

    def lookup(self, name):
        if self.program is not None:
            return 2 if name == b"program" else None
        if not name.startswith(b"f"):
            return None
        return self.names.setdefault(name, 2 + len(self.names))

    def attr(self, node):
        if node == ROOT:
            return attr(node, 0o40755, 0)
        if self.program is not None:
            return attr(node, 0o100755, len(self.program))
        return attr(node, 0o100666, 4096)

    def read(self, node, offset, size):
        content = self.program if self.program is not None else b"nothing here\n".ljust(4096, b"\0")
        return content[offset:offset + size]


class BundleFiles:
    """Silent.app/Contents/{Info.plist,MacOS/program}, Info.plist never answered."""

    TREE = {ROOT: {b"Silent.app": 2}, 2: {b"Contents": 3}, 3: {b"Info.plist": 4, b"MacOS": 5}, 5: {b"program": 6}}
    INFO = 4

    def __init__(self, program):
        self.program = program

    def lookup_in(self, node, name):
        return self.TREE.get(node, {}).get(name)

    def silent(self, opcode, node, body):
        if opcode == LOOKUP and node == 3 and body.rstrip(b"\0") == b"Info.plist":
            return "lookup"
        return "request %d" % opcode if node == self.INFO else None

    def attr(self, node):
        if node in self.TREE:
            return attr(node, 0o40755, 0)
        if node == self.INFO:
            return attr(node, 0o100644, 64)
        return attr(node, 0o100755, len(self.program))

    def read(self, node, offset, size):
        return self.program[offset:offset + size] if node == 6 else b""


# The process a thread belongs to; -1 when it cannot be read.
def tgid_of(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("Tgid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


# As this user namespace sees it: this user is its root, others are the overflow id.
def uid_of(pid):
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("Uid:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


SILENT = {OPEN: "open", GETATTR: "getattr", READ: "read", FLUSH: "flush"}


def serve(dev, files, flags, answers, silent_close=False, release_on_stdin=False, silent=False):
    held = []
    released = set()  # their later opens (a check's second look) are answered at once
    while True:
        if release_on_stdin and dev not in select.select([dev, 0], [], [])[0]:
            chunk = os.read(0, 4096)
            if not chunk:
                release_on_stdin = False
            for _ in range(chunk.count(b"release")):
                if held:
                    unique, pid = held.pop(0)
                    released.add(pid)
                    reply(dev, unique, body=struct.pack("<QII", 1, 0, 0))
                    say("released %d" % pid)
            continue
        try:
            request = os.read(dev, 1 << 20)
        except OSError:
            return  # unmounted
        _, opcode, unique, node, _, _, pid = struct.unpack_from("<IIQQIII", request)
        body = request[40:]
        if opcode in (FORGET, BATCH_FORGET, INTERRUPT):
            continue
        if opcode == WRITE:
            continue  # never answered: a dirty page is never written back
        kept = files.silent(opcode, node, body)
        if kept is not None:
            say("held %s %d" % (kept, pid))
            continue  # never answered
        if silent and opcode in SILENT and not answers(pid):
            say("held %d" % pid if opcode == OPEN else "ignored %s %d" % (SILENT[opcode], pid))
            continue  # never answered
        if silent_close and opcode in (GETATTR, FLUSH) and not answers(pid):
            if opcode == GETATTR:
                reply(dev, unique, EIO)
            else:
                say("flush %d" % pid)  # never answered
            continue
        if opcode == OPEN and not silent_close and not answers(pid) and pid not in released:
            held.append((unique, pid))
            say("held %d" % pid)
            continue  # never answered, or once released
        if opcode == INIT:
            major, minor = struct.unpack_from("<II", body)
            # major, minor, max_readahead, flags, max_background, congestion_threshold,
            # max_write, time_gran, max_pages, map_alignment, flags2, then room to 64 bytes
            out = struct.pack("<IIIIHHIIHHI", 7, min(minor, 31), 131072, flags, 16, 12, 131072, 1, 32, 0, 0)
            reply(dev, unique, body=out + bytes(64 - len(out)))
        elif opcode == LOOKUP:
            found = files.lookup_in(node, body.rstrip(b"\0"))
            if found is None:
                reply(dev, unique, ENOENT)
            else:
                reply(dev, unique, body=struct.pack("<QQQQII", found, 0, 0, 0, 0, 0) + files.attr(found))
        elif opcode in (GETATTR, SETATTR):
            reply(dev, unique, body=struct.pack("<QII", 0, 0, 0) + files.attr(node))
        elif opcode == OPEN:
            reply(dev, unique, body=struct.pack("<QII", 1, 0, 0))
        elif opcode == READ:
            _, offset, size = struct.unpack_from("<QQI", body)
            reply(dev, unique, body=files.read(node, offset, size))
        elif opcode == STATFS:
            reply(dev, unique, body=bytes(80))
        elif opcode in (RELEASE, FLUSH):
            reply(dev, unique)
        else:
            reply(dev, unique, ENOSYS)


def mount_fuse(device, mount_point, files, flags, answers, silent_close=False, release_on_stdin=False, silent=False):
    # The root's mode as an overlay first sees it, before any GETATTR.
    dev, libc = mount(device, mount_point, "40755")
    server = os.fork()
    if server == 0:
        serve(dev, files, flags, answers, silent_close, release_on_stdin, silent)
        os._exit(0)
    os.close(dev)
    return libc, server


class Lingering:
    """TCP sockets on loopback lingering 600 s on a full send buffer; their far ends are kept, unread."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.far_ends = []

    def make(self):
        near = socket.create_connection(self.listener.getsockname())
        far, _ = self.listener.accept()
        far.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.far_ends.append(far)
        near.setblocking(False)
        try:
            while True:
                near.send(b"x" * 65536)
        except BlockingIOError:
            pass
        near.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 600))
        return near.detach()

    def after_pass(self):
        pass

    def discard(self, fd):
        # Refused: its close would wait on this process, so it is cut short.
        near = socket.socket(fileno=fd)
        near.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        near.close()


class DirtyFuse:
    """Files of a FUSE mount with the writeback cache whose server never answers a WRITE."""

    def __init__(self, device, mount_point):
        self.mount_point = mount_point
        _, server = mount_fuse(device, mount_point, Files(), WRITEBACK_CACHE, lambda pid: True)
        say("ready %d" % server)
        self.count = 0
        self.dirtied = []
        self.name = None

    def make(self):
        self.name = os.path.join(self.mount_point, "f%d" % self.count)
        self.count += 1
        return os.open(self.name, os.O_RDWR)

    def after_pass(self):
        # The passed copy is closed already, clean; the page is dirtied
        # through another descriptor, kept open for good (its close would
        # wait on the server too).
        again = os.open(self.name, os.O_RDWR)
        os.pwrite(again, b"dirty", 0)
        self.dirtied.append(again)

    def discard(self, fd):
        os.close(fd)


def pass_one(peer, maker, index, flags=0, fd=None):
    if fd is None:
        fd = maker.make()
    try:
        peer.sendmsg([b"x"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, struct.pack("i", fd))], flags)
    except OSError as error:
        maker.discard(fd)
        plain(peer)
        say("unsent %d %s" % (index, errno.errorcode.get(error.errno, error.errno)))
        return
    os.close(fd)
    maker.after_pass()
    plain(peer)
    say("sent %d" % index)


def plain(peer):
    # A byte of a request with nothing attached, for a host that reads.
    try:
        peer.send(b"r")
    except OSError:
        pass


def passing(kind, arguments):
    # --paced: each connection waits for the host to end it before the next is made.
    paced = "--paced" in arguments
    flags = socket.MSG_OOB if "--out-of-band" in arguments else 0
    arguments = [argument for argument in arguments if argument not in ("--paced", "--out-of-band")]
    socket_path, count = arguments[0], int(arguments[1])
    maker = Lingering() if kind == "linger" else DirtyFuse(arguments[2], arguments[3])
    peers = []
    for i in range(count):
        # Made before the connect: filling a lingering socket's buffer takes
        # long enough for a host that refuses at once to have closed first.
        fd = maker.make()
        peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        peer.connect(socket_path)
        peers.append(peer)
        pass_one(peer, maker, i, flags, fd)
        if paced:
            try:
                while peer.recv(4096):
                    pass
            except OSError:
                pass
    for line in sys.stdin:
        if line.strip() == "pass":
            for i, peer in enumerate(peers):
                pass_one(peer, maker, i, flags)
    while True:
        signal.pause()


def overlay(device, folder, program, silent_close, release_on_stdin, silent, silent_to):
    with open(program, "rb") as source:
        files = Files(source.read())
    lower, empty, merged = (os.path.join(folder, name) for name in ("fuse", "empty", "overlay"))
    for name in (lower, empty, merged):
        os.makedirs(name, exist_ok=True)
    if silent_to is None:
        answers = lambda pid: uid_of(pid) == os.getuid()  # noqa: E731
    else:
        answers = lambda pid: tgid_of(pid) != silent_to  # noqa: E731
    libc, server = mount_fuse(device, lower, files, 0, answers, silent_close, release_on_stdin,
                              silent or silent_to is not None)
    options = "lowerdir=%s:%s" % (lower, empty)
    if libc.mount(b"overlay", merged.encode(), b"overlay", 0, options.encode()) != 0:
        raise OSError(ctypes.get_errno(), "mounting an overlay on " + merged)
    say("ready %d" % server)
    if not release_on_stdin:  # there the server reads it
        sys.stdin.read()
    while True:
        signal.pause()


def mounted(device, folder, program, uid, bundle=False):
    with open(program, "rb") as source:
        files = BundleFiles(source.read()) if bundle else Files(source.read())
    point = os.path.join(folder, "fuse")
    os.makedirs(point, exist_ok=True)
    dev = os.open(device, os.O_RDWR | os.O_CLOEXEC)
    libc = ctypes.CDLL(None, use_errno=True)
    options = "fd=%d,rootmode=40755,user_id=%d,group_id=%d,allow_other" % (dev, uid, uid)
    MS_NOSUID, MS_NODEV = 2, 4
    if libc.mount(b"attacker", point.encode(), b"fuse.attacker", MS_NOSUID | MS_NODEV, options.encode()) != 0:
        raise OSError(ctypes.get_errno(), "mounting FUSE on " + point)
    server = os.fork()
    if server == 0:
        os.setgroups([])
        os.setgid(uid)
        os.setuid(uid)
        serve(dev, files, 0, lambda pid: True)
        os._exit(0)
    os.close(dev)
    say("ready %d" % server)
    sys.stdin.read()
    while True:
        signal.pause()


def main():
    kind = sys.argv[1]
    if kind == "mounted":
        mounted(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), "--bundle" in sys.argv[6:])
    elif kind == "overlay":
        options = sys.argv[5:]
        silent_to = int(options[options.index("--silent-to") + 1]) if "--silent-to" in options else None
        overlay(sys.argv[2], sys.argv[3], sys.argv[4], "--silent-close" in options, "--release-on-stdin" in options,
                "--silent" in options, silent_to)
    else:
        passing(kind, sys.argv[2:])


main()
