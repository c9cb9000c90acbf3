"""Reads the log of tests/sync_trace/sync_trace.c and builds, for a crash at any point of it,
the file as the disk must hold it.

Two models of the disk, both strict about what a sync promises:
- lost: only what a finished sync covered is there, that is every change logged before the
  latest sync that ended well had begun; whatever was written since is lost.
- overwrites first: the same, and besides, every later write that lands wholly inside the file
  the disk holds reached it (a header patched in place is one page of its own, which the kernel
  may put on the disk ahead of the data it counts).
"""
import dataclasses

LOST = "lost"
OVERWRITES_FIRST = "overwrites first"
MODELS = (LOST, OVERWRITES_FIRST)


@dataclasses.dataclass
class Op:
    kind: str  # W (write), T (size set), B (sync began), E (sync ended), R (sync_file_range)
    ns: int
    offset: int = 0  # W: where; T: the new length
    data: bytes = b""
    call: str = ""
    result: int = 0
    began: int = -1  # E: the index of its B


def parse(path):
    """The log's records in order; a sync's end is tied to its beginning."""
    with open(path, "rb") as log:
        raw = log.read()
    ops, at, open_syncs = [], 0, {}
    while at < len(raw):
        end = raw.index(b"\n", at)
        fields = raw[at:end].decode().split()
        at = end + 1
        kind, ns = fields[0], int(fields[1])
        if kind == "W":
            offset, length = int(fields[2]), int(fields[3])
            ops.append(Op("W", ns, offset, raw[at:at + length]))
            at += length
        elif kind == "T":
            ops.append(Op("T", ns, int(fields[2])))
        elif kind == "B":
            open_syncs.setdefault(fields[2], []).append(len(ops))
            ops.append(Op("B", ns, call=fields[2]))
        elif kind == "E":
            began = open_syncs[fields[2]].pop(0)
            ops.append(Op("E", ns, call=fields[2], result=int(fields[3]), began=began))
        elif kind == "R":
            ops.append(Op("R", ns))
        else:
            raise ValueError("unknown record %r in %s" % (kind, path))
    return ops


def apply(image, op):
    if op.kind == "W":
        if len(image) < op.offset:
            image.extend(bytes(op.offset - len(image)))
        image[op.offset:op.offset + len(op.data)] = op.data
    elif op.kind == "T":
        del image[op.offset:]
        image.extend(bytes(op.offset - len(image)))


def cached(ops, crash):
    """The file as the program left it in the page cache when it crashed before ops[crash]: what
    a kill leaves."""
    image = bytearray()
    for op in ops[:crash]:
        apply(image, op)
    return bytes(image)


def last_synced(ops, crash):
    """The index of the first op the latest sync that had ended well before ops[crash] may not
    have covered, 0 when none had."""
    for op in reversed(ops[:crash]):
        if op.kind == "E" and op.result == 0:
            return op.began
    return 0


def on_disk(ops, crash, model):
    """The file the disk holds after a crash before ops[crash]."""
    covered = last_synced(ops, crash)
    image = bytearray(cached(ops, covered))
    if model == OVERWRITES_FIRST:
        length = len(image)
        for op in ops[covered:crash]:
            if op.kind == "W" and op.offset + len(op.data) <= length:
                apply(image, op)
    return bytes(image)


def crash_points(ops, between=3):
    """Where to crash: just before and just after every sync's end, and a few evenly spaced
    points between each end and the next, to the end of the log."""
    ends = [i for i, op in enumerate(ops) if op.kind == "E"]
    points = {len(ops)}
    for i in ends:
        points.update((i, i + 1))
    for start, stop in zip([0] + ends, ends + [len(ops)]):
        for n in range(1, between + 1):
            points.add(start + (stop - start) * n // (between + 1))
    return sorted(p for p in points if 0 < p <= len(ops))


def crash_ns(ops, crash):
    """When the crash before ops[crash] came: the moment the op before it was logged."""
    return ops[crash - 1].ns


def cached_at(ops, ns):
    """The file in the page cache as of the moment ns: what had been recorded by then."""
    crash = 0
    while crash < len(ops) and ops[crash].ns <= ns:
        crash += 1
    return cached(ops, crash)


def due_ns(ops, crash, allowed_ns):
    """The moment before which all that was recorded must be on the disk at a crash before
    ops[crash]: allowed_ns earlier, not counting the time the disk spent in syncs meanwhile,
    which a loaded machine's disk may draw out past any bound."""
    now = crash_ns(ops, crash)
    syncing = []
    for op in ops[:crash]:
        if op.kind == "E":
            syncing.append((ops[op.began].ns, op.ns))
    ended = {op.began for op in ops[:crash] if op.kind == "E"}
    syncing += [(op.ns, now) for i, op in enumerate(ops[:crash]) if op.kind == "B" and i not in ended]
    moment, left = now, allowed_ns
    for began, end in sorted(syncing, key=lambda span: span[1], reverse=True):
        end = min(end, moment)
        if end <= began:
            continue
        if moment - end >= left:
            break
        left -= moment - end
        moment = began
    return moment - left
