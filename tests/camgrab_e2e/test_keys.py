"""Which key ends the recording, under the keyboard layouts users have.

The shipping camgrab on the stand-in camera; the server's layouts set with setxkbmap, keys pressed
by their place on the keyboard through XTEST (send_keys), into the window under the pointer as a
keyboard's keys go to the focused window. Keys are named by XKB: AD01 is the key marked Q on a US
keyboard, AE02 the 2 key, AC01 the A key, LFSH Shift, CAPS Caps Lock.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time

import xvfb
from camgrab_run import WINDOW_NAME, RecorderTestCase
from test_recording import wait_for_served

SEND_KEYS = os.environ.get("SEND_KEYS")
# Frames the camera serves after a key that must not end the run: each is followed by a key
# wait, so the key has been seen by then.
FRAMES_AFTER_KEY = 15

# (layouts, layout in use, keys pressed, whether the run ends)
CASES = [
    ("us", 0, ["AD01"], True),
    ("us", 0, ["+LFSH", "AD01", "-LFSH"], True),
    ("us", 0, ["CAPS", "AD01"], True),
    ("us", 0, ["+AD01"], True),  # held down
    ("us", 0, ["AE02", "AC01", "+LFSH", "-LFSH", "CAPS", "CAPS"], False),
    # The q key types й there, and q in US.
    ("us,ru", 1, ["AD01"], True),
    ("us,ru", 1, ["+LFSH", "AD01", "-LFSH"], True),
    ("us,ru", 1, ["CAPS", "AD01"], True),
    ("us,ru", 1, ["AC01", "AE02"], False),
    ("ru,us", 0, ["AD01"], True),
    ("us,ua", 1, ["AD01"], True),
    # The 2 key types ձ, a key symbol whose low byte is 'q'.
    ("am,us", 0, ["AE02", "+LFSH", "AE02", "-LFSH"], False),
    ("am,us", 0, ["AD01"], True),
    # No layout here types q: the key in q's place ends it, and no other.
    ("ru", 0, ["AD01"], True),
    ("ru", 0, ["+LFSH", "AD01", "-LFSH"], True),
    ("ru", 0, ["AC01", "AE02", "AD02"], False),
    ("ua", 0, ["AD01"], True),
    ("gr", 0, ["AD01"], True),  # it types ; there
    # AZERTY: q is on the key marked A; the key marked Q types a, although US beside it has q
    # there.
    ("fr", 0, ["AC01"], True),
    ("fr", 0, ["AD01"], False),
    ("fr,us", 0, ["AD01"], False),
    ("fr,us", 1, ["AD01"], True),
]

# Keys sent later than this after the start may meet camgrab's 10 s wait for a first frame over.
QUIET_KEYS_IN_TIME = 6

# While the camera sends nothing, the keys are taken by OpenCV's own wait, which unless asked for
# whole key symbols cuts them to their low byte: ձ (0x1000571) to q.
QUIET_CAMERA_CASES = [
    ("am,us", 0, ["AE02"], False),
    ("am,us", 0, ["AD01"], True),
]


# Sleeps the loop's thread takes for a frame, at most: a read, the key wait's look at what
# waits, one wait until the next frame is due, and a few for the window. A wait made of passes
# that do not block sleeps in OpenCV's 1 ms waits over and over, four times as often.
SLEEPS_PER_FRAME = 10


def voluntary_sleeps(pid):
    """How often the program's main thread, the loop's, has given up the processor so far."""
    with open("/proc/%d/task/%d/status" % (pid, pid)) as status:
        for line in status:
            if line.startswith("voluntary_ctxt_switches:"):
                return int(line.split()[1])
    raise AssertionError("no voluntary_ctxt_switches in /proc/%d/status" % pid)


class KeyWait(RecorderTestCase):
    def test_between_frames_the_loop_sleeps_in_one_wait(self):
        # Counted per frame served, not timed: a loaded machine makes each sleep longer, not
        # more frequent.
        run = self.start_camera()
        self.window_of(run)
        wait_for_served(run, 20)
        sleeps, served = voluntary_sleeps(run.process.pid), len(run.camera()["served"])
        wait_for_served(run, served + 60)
        per_frame = ((voluntary_sleeps(run.process.pid) - sleeps)
                     / (len(run.camera()["served"]) - served))
        run.process.send_signal(signal.SIGTERM)
        self.assertEqual(run.finish(timeout=30), 0, run.stderr)
        self.assertLess(per_frame, SLEEPS_PER_FRAME)


class KeyboardLayouts(RecorderTestCase):
    def setUp(self):
        self.addCleanup(self.set_layouts, "us")
        self.waits = tempfile.mkdtemp(prefix="camgrab-waits-")
        self.addCleanup(shutil.rmtree, self.waits, True)

    def set_layouts(self, layouts):
        subprocess.run(["setxkbmap", "-display", self.server.display, layouts], check=True)

    def send_keys(self, *steps):
        subprocess.run([SEND_KEYS, *steps], env=self.server.env, check=True)

    def test_q_ends_the_run_in_every_layout_and_no_other_key_does(self):
        for layouts, group, keys, ends in CASES:
            with self.subTest(layouts=layouts, group=group, keys=" ".join(keys)):
                self.set_layouts(layouts)
                run = self.start_camera()
                window = self.window_of(run)
                # No window manager: the keyboard's focus follows the pointer.
                window.move_to_image(100, 100)
                wait_for_served(run, 5)
                self.send_keys("--group", str(group), *keys)
                held = [step[1:] for step in keys if step.startswith("+")]
                if ends:
                    try:
                        self.assertEqual(run.finish(timeout=30), 0, run.stderr)
                    finally:
                        # A key left down would repeat into the next window.
                        self.send_keys(*["-" + name for name in held])
                    self.assertRecording(run.output)
                    continue
                self.send_keys(*["-" + name for name in held])
                wait_for_served(run, len(run.camera()["served"]) + FRAMES_AFTER_KEY)
                run.process.send_signal(signal.SIGTERM)
                self.assertEqual(run.finish(timeout=30), 0, run.stderr)
                self.assertRecording(run.output)

    def test_keys_while_camgrab_waits_for_a_camera_that_sends_nothing(self):
        # Stalled from the start: no frame comes, and a run no key ends ends by itself once
        # camgrab has waited 10 s for the first frame, saying so.
        for layouts, group, keys, ends in QUIET_CAMERA_CASES:
            with self.subTest(layouts=layouts, group=group, keys=" ".join(keys)):
                self.set_layouts(layouts)
                # A slow start (a sanitizer build on a busy machine) can use up most of those
                # 10 s before the keys are sent: such a try shows nothing, and is made again.
                for attempt in range(3):
                    started = time.monotonic()
                    waited = os.path.join(self.waits, "waited-%d" % attempt)
                    run = self.start_camera(stall_after=0, waited=waited)
                    window = self.window_of(run)
                    # No picture to find: once the window is on the screen, the keyboard's
                    # focus follows the pointer into it.
                    xvfb.wait_for(lambda: window.id in self.server.windows(
                        WINDOW_NAME, visible_only=True, pid=run.process.pid), 20,
                        "the window shown")
                    self.server.move(window.id, 10, 10)
                    # Only once camgrab has waited a whole wait for a frame: a key sent sooner,
                    # on a loaded machine, is taken by the wait before the first one, and the
                    # waits between those for a quiet camera are not tried.
                    xvfb.wait_for(lambda: os.path.exists(waited), 20,
                                  "camgrab's first wait for a frame run out")
                    self.send_keys("--group", str(group), *keys)
                    late = time.monotonic() - started > QUIET_KEYS_IN_TIME
                    status = run.finish(timeout=30)
                    if not (late and status == 1):
                        break
                if ends:
                    self.assertEqual((status, run.stderr), (0, ""))
                else:
                    self.assertEqual(status, 1, run.stderr)
                    self.assertIn("camgrab: camera 0 delivered no frame in", run.stderr)
                self.assertEqual(run.camera()["served"], [])
                self.assertRecording(run.output, 0)
