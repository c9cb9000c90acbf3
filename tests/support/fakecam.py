"""The tests' side of the stand-in camera (tests/fake_v4l2): its settings, its picture, its log.

Preloaded into the shipping camgrab, libfake_v4l2.so answers for /dev/video0. Its frames are
drawn on a 40x30 grid of units (16x16 pixels at 640x480, 32x24 at 1280x720, 8x8 once camgrab
has scaled them to 320x240), all in grays:
- mid-gray everywhere else, so the green dot shows;
- a black square, units (1, 1) to (3, 3), where a screenshot finds the picture;
- the frame's sequence number in 16 blocks of 2x4 units from unit (4, 10), bit 0 on the left,
  white for a one, and their complement in the row of blocks from unit (4, 16);
- one-pixel black and white stripes, units (4, 23) to (36, 26): bilinear halving turns them
  gray. In MJPG frames, coded as one mean per 8x8 block, they are that gray already.
"""

import os
import re

UNITS = (40, 30)
GRAY, BLACK, WHITE = 128, 16, 235
BITS = 16
SQUARE = (1, 1, 2, 2)
NUMBER_ROW, COMPLEMENT_ROW, BLOCK = 10, 16, (2, 4)
FIRST_BLOCK = 4
STRIPES = (4, 23, 32, 3)
RECORDED_SIZE = (320, 240)
# Below this difference between a block and its complement, the pair is not a bit.
MIN_CONTRAST = 60


def environment(base_env, fmt="YUYV", size=(640, 480), fps=30, fixed_rate=False,
                stall_after=None, unplug_after=None, log=None, busy=False, garble_at=None,
                truncate_at=None, waited=None, damage=None, **timing):
    """base_env plus what makes a program find the stand-in as camera 0 with these settings.

    garble_at: the sequence number of the MJPG frame to make undecodable, or a list of them.
    waited: a path the camera creates once the program's first wait on it ran out with no frame.
    damage: the frames a broken camera sends instead, as (first, last, kind) ranges of sequence
    numbers (kinds in tests/fake_v4l2/damage.c: empty, huge, giant, warnfail, random, cut).
    fmt is one format or several separated by commas (YUYV, MJPG, H264, GREY, BA81, GBRG, GRBG,
    RGGB). timing takes the settings of tests/fake_v4l2/timing.c by their lower-case names:
    deliver_fps (the rate it really runs at), jitter (percent of a period a frame may be stamped
    late), max_buffers, withhold_at and withhold_drops (frames kept from the program until that
    many were dropped)."""
    damage = ",".join("%d-%d:%s" % tuple(part) for part in damage) if damage else None
    if isinstance(garble_at, (list, tuple, set)):
        garble_at = ",".join(str(number) for number in sorted(garble_at))
    env = dict(base_env)
    for name in list(env):
        if name.startswith("FAKECAM_"):
            del env[name]
    preload = os.environ["FAKE_V4L2"]
    env["LD_PRELOAD"] = preload + (" " + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    env["FAKECAM_FORMAT"] = fmt
    env["FAKECAM_SIZE"] = "%dx%d" % tuple(size)
    env["FAKECAM_FPS"] = str(fps)
    env["FAKECAM_FIXED_RATE"] = "1" if fixed_rate else "0"
    env["FAKECAM_BUSY"] = "1" if busy else "0"
    for name, value in (("FAKECAM_STALL_AFTER", stall_after),
                        ("FAKECAM_UNPLUG_AFTER", unplug_after), ("FAKECAM_LOG", log),
                        ("FAKECAM_GARBLE_AT", garble_at), ("FAKECAM_TRUNCATE_AT", truncate_at),
                        ("FAKECAM_WAITED", waited), ("FAKECAM_DAMAGE", damage)):
        if value is not None:
            env[name] = str(value)
    for name, value in timing.items():
        if name not in ("deliver_fps", "jitter", "max_buffers", "withhold_at", "withhold_drops"):
            raise TypeError("no camera setting " + name)
        env["FAKECAM_" + name.upper()] = str(value)
    return env


def _in(box, ux, uy):
    x, y, w, h = box
    return x <= ux < x + w and y <= uy < y + h


def luma(number, size, x, y):
    """The value the camera puts at frame pixel (x, y) of frame number (its Y, 16 to 235)."""
    unit_w, unit_h = size[0] // UNITS[0], size[1] // UNITS[1]
    ux, uy = x // unit_w, y // unit_h
    if _in(SQUARE, ux, uy):
        return BLACK
    bit = (ux - FIRST_BLOCK) // BLOCK[0]
    if 0 <= bit < BITS:
        one = number >> bit & 1
        if NUMBER_ROW <= uy < NUMBER_ROW + BLOCK[1]:
            return WHITE if one else BLACK
        if COMPLEMENT_ROW <= uy < COMPLEMENT_ROW + BLOCK[1]:
            return BLACK if one else WHITE
    if _in(STRIPES, ux, uy):
        return WHITE if x & 1 else BLACK
    return GRAY


def shown_value(value, fmt):
    """What a camera value becomes in the program's BGR frame: YUYV is decoded as video range,
    JPEG as full range."""
    if fmt == "MJPG":
        return value
    return max(0, min(255, round((value - 16) * 255 / 219)))


def _number(get_pixel, centre):
    """Reads the blocks through get_pixel(x, y) -> (r, g, b); centre(unit_x, unit_y) gives the
    point to read for a unit position."""
    number = 0
    for bit in range(BITS):
        ux = FIRST_BLOCK + BLOCK[0] * bit + BLOCK[0] // 2
        upper = sum(get_pixel(*centre(ux, NUMBER_ROW + BLOCK[1] // 2)))
        lower = sum(get_pixel(*centre(ux, COMPLEMENT_ROW + BLOCK[1] // 2)))
        if abs(upper - lower) < 3 * MIN_CONTRAST:
            return None
        if upper > lower:
            number |= 1 << bit
    return number


def shown_number(get_pixel, width, height):
    """The number of the frame shown, get_pixel(x, y) -> (r, g, b) in frame coordinates; None
    if the blocks do not read as a number."""
    unit_w, unit_h = width // UNITS[0], height // UNITS[1]
    return _number(get_pixel, lambda ux, uy: (ux * unit_w, uy * unit_h))


def recorded_number(rgb):
    """The number in one decoded recorded frame (320x240 rgb24, rows reversed); None if it
    does not read as one."""
    width, height = RECORDED_SIZE
    unit_w, unit_h = width // UNITS[0], height // UNITS[1]

    def get(x, y):
        i = ((height - 1 - y) * width + x) * 3
        return rgb[i], rgb[i + 1], rgb[i + 2]
    return _number(get, lambda ux, uy: (ux * unit_w, uy * unit_h))


_SQUARE_EDGE = {}


def locate(data, image_width, size):
    """Where the camera's picture (frame size) sits in an rgb24 screenshot image_width pixels
    wide: (x, y) of its top left corner, or None while it is not shown."""
    unit_w, unit_h = size[0] // UNITS[0], size[1] // UNITS[1]
    side = (SQUARE[2] * unit_w, SQUARE[3] * unit_h)
    if side not in _SQUARE_EDGE:
        # A gray pixel, then the top edge of the black square.
        _SQUARE_EDGE[side] = re.compile(rb"[\x60-\xa0]{3}(?:[\x00-\x30]{3}){%d}" % side[0])

    def value(x, y):
        i = (y * image_width + x) * 3
        return data[i:i + 3] if 0 <= x < image_width and 0 <= i < len(data) else b""

    def dark(x, y):
        return len(value(x, y)) == 3 and max(value(x, y)) <= 0x30

    def gray(x, y):
        return len(value(x, y)) == 3 and all(0x60 <= c <= 0xa0 for c in value(x, y))

    for found in _SQUARE_EDGE[side].finditer(data):
        start = found.start()
        if start % 3:
            continue
        x, y = (start // 3 + 1) % image_width, (start // 3 + 1) // image_width
        if (gray(x, y - 1) and gray(x + side[0], y) and dark(x + side[0] - 1, y + side[1] - 1)
                and gray(x, y + side[1]) and x >= unit_w and y >= unit_h):
            return x - SQUARE[0] * unit_w, y - SQUARE[1] * unit_h
    return None


def read_log(path):
    """The camera's log: "served" and "dropped" sequence numbers in order, "damaged" those it
    sent broken (FAKECAM_DAMAGE) in order, "s_parm" the (numerator, denominator) answers to
    S_PARM, "reqbufs" the buffer counts asked for with REQBUFS, and "events" every line as it
    came."""
    result = {"served": [], "dropped": [], "damaged": [], "s_parm": [], "reqbufs": [],
              "events": []}
    try:
        with open(path) as log:
            lines = log.read().splitlines()
    except FileNotFoundError:
        return result
    for line in lines:
        event, _, value = line.partition(" ")
        result["events"].append(line)
        if event in ("served", "dropped", "reqbufs"):
            result[event].append(int(value))
        elif event == "damaged":
            result[event].append(int(value.split()[0]))
        elif event == "s_parm":
            numerator, denominator = value.split("/")
            result["s_parm"].append((int(numerator), int(denominator)))
    return result
