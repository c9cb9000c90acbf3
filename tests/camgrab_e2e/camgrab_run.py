"""What the camgrab window tests share: test videos, the stand-in camera, running the recorder,
reading its AVI.

Most tests run the shipping camgrab on camera 0 served by the stand-in camera (fakecam.py
describes its frames); camgrab_from_file runs the same loop on a video file, for what only a file
can show. The test videos' frames are 640x480: the top and bottom halves differ in colour, a
row of black and white blocks spells each frame's number, so a dropped or repeated frame shows,
and a yellow square, found nowhere else, tells where the picture sits in a screenshot.
"""

import json
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

import fakecam
import xvfb

WIDTH, HEIGHT = 640, 480
OUT_WIDTH, OUT_HEIGHT = 320, 240
WINDOW_NAME = "RadAruz"
OUTPUT_FILE = "RadAruz.avi"

TOP = (200, 60, 60)
BOTTOM = (60, 60, 200)
ONE, ZERO = (240, 240, 240), (16, 16, 16)
# A colour found nowhere else in a frame or in the window around it: where it shows up in a
# screenshot tells where the image sits inside the window.
ANCHOR = (255, 255, 0)
ANCHOR_BOX = (592, 400, 16, 16)

COUNTER_BITS = 10
COUNTER_BOXES = [(40 + 56 * bit, 120, 48, 48) for bit in range(COUNTER_BITS)]

CAMGRAB = os.environ.get("CAMGRAB")
FROM_FILE = os.environ.get("CAMGRAB_FROM_FILE")


def _fill(image, box, rgb):
    x, y, w, h = box
    for row in range(y, y + h):
        start = (row * WIDTH + x) * 3
        image[start:start + w * 3] = bytes(rgb) * w


_BACKGROUND = bytearray(bytes(TOP) * (WIDTH * HEIGHT // 2) + bytes(BOTTOM) * (WIDTH * HEIGHT // 2))
_fill(_BACKGROUND, ANCHOR_BOX, ANCHOR)


def frame(index):
    """Frame number index as rgb24 bytes."""
    image = bytearray(_BACKGROUND)
    for bit, box in enumerate(COUNTER_BOXES):
        _fill(image, box, ONE if index >> bit & 1 else ZERO)
    return bytes(image)


def write_video(path, count, pix_fmt="bgr0"):
    """A lossless AVI of frames 0 .. count-1, stored in pix_fmt (e.g. gray)."""
    encoder = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
         "-video_size", "%dx%d" % (WIDTH, HEIGHT), "-framerate", "15", "-i", "-",
         "-c:v", "ffv1", "-slices", "4", "-threads", "4", "-pix_fmt", pix_fmt, path],
        stdin=subprocess.PIPE)
    with encoder.stdin:
        for index in range(count):
            encoder.stdin.write(frame(index))
    if encoder.wait() != 0:
        raise RuntimeError("ffmpeg could not write " + path)


def video_stream(path):
    """ffprobe's description of the file's video stream (counted frames in nb_read_frames)."""
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v", "-show_streams",
         "-of", "json", path], check=True, capture_output=True, text=True)
    streams = json.loads(probe.stdout)["streams"]
    if len(streams) != 1:
        raise AssertionError("%s has %d video streams" % (path, len(streams)))
    return streams[0]


def decode(path):
    """Every frame of the file as rgb24 bytes, OUT_WIDTH x OUT_HEIGHT."""
    raw = subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", path, "-f", "rawvideo",
         "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    size = OUT_WIDTH * OUT_HEIGHT * 3
    if len(raw) % size:
        raise AssertionError("decoded %d bytes, not a whole number of 320x240 frames" % len(raw))
    return [raw[i:i + size] for i in range(0, len(raw), size)]


def index_entries(path):
    """How many entries the AVI's idx1 index holds, or None when it has no index."""
    with open(path, "rb") as avi:
        riff, _, form = struct.unpack("<4sI4s", avi.read(12))
        if riff != b"RIFF" or form != b"AVI ":
            raise AssertionError(path + " is not an AVI file")
        while True:
            header = avi.read(8)
            if len(header) < 8:
                return None
            chunk, size = struct.unpack("<4sI", header)
            if chunk == b"idx1":
                return size // 16
            avi.seek(size + (size & 1), os.SEEK_CUR)


def pixel(image, width, x, y):
    i = (y * width + x) * 3
    return tuple(image[i:i + 3])


def is_green(rgb):
    r, g, b = rgb
    return g > 150 and g > r + 60 and g > b + 60


def recorded_place(x, y):
    """Where frame point (x, y) ends up in a recorded frame: halved, rows reversed."""
    return x // 2, OUT_HEIGHT - 1 - y // 2


def read_number(get_pixel):
    """The frame number spelled by the blocks; get_pixel(x, y) reads frame coordinates."""
    number = 0
    for bit, (x, y, w, h) in enumerate(COUNTER_BOXES):
        if sum(get_pixel(x + w // 2, y + h // 2)) > 3 * 128:
            number |= 1 << bit
    return number


def _file_locate(image):
    found = image.find(ANCHOR)
    return None if found is None else (found[0] - ANCHOR_BOX[0], found[1] - ANCHOR_BOX[1])


# How a window's picture is found in a screenshot, and its frame number read: the test videos'
# frames, or the stand-in camera's at one frame size.
FILE_PICTURE = (_file_locate, read_number)


def camera_picture(size):
    return (lambda image: fakecam.locate(image.data, image.width, size),
            lambda get_pixel: fakecam.shown_number(get_pixel, *size))


def recorded_number(image):
    def get(x, y):
        return pixel(image, OUT_WIDTH, *recorded_place(x, y))
    return read_number(get)


class Run:
    """One recorder process in its own folder, its output collected in files.

    With hold, the process is camgrab_from_file --hold: its window is up, and the run waits
    for release(). On the stand-in camera, camera_log is the camera's log and frame_size the size
    of its frames."""

    def __init__(self, argv, env, folder=None, hold=False):
        self.folder = folder or tempfile.mkdtemp(prefix="camgrab-")
        self.camera_log = self.frame_size = None
        # Outside the folder, which holds only what the recorder itself writes.
        self._out, self._err = tempfile.TemporaryFile(), tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            argv, cwd=self.folder, env=env, stdout=self._out, stderr=self._err,
            stdin=subprocess.PIPE if hold else subprocess.DEVNULL)
        self.status = self.stdout = self.stderr = None

    @property
    def output(self):
        return os.path.join(self.folder, OUTPUT_FILE)

    def camera(self):
        """What the stand-in camera logged so far (fakecam.read_log)."""
        return fakecam.read_log(self.camera_log)

    def held(self):
        self._err.seek(0)
        return b"holding\n" in self._err.read()

    def release(self):
        self.process.stdin.write(b"\n")
        self.process.stdin.close()

    def finish(self, timeout=60):
        """Waits for the end; returns the exit status, with stdout and stderr kept as text."""
        try:
            self.status = self.process.wait(timeout)
        finally:
            self.cleanup()
        return self.status

    def cleanup(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        if self.process.stdin:
            self.process.stdin.close()
        for name, stream in (("stdout", self._out), ("stderr", self._err)):
            if not stream.closed:
                stream.seek(0)
                setattr(self, name, stream.read().decode(errors="replace"))
                stream.close()


class Window:
    """The recorder's window, its picture located in screenshots by the anchor colour of the test
    videos or the stand-in camera's black square (picture: FILE_PICTURE or camera_picture())."""

    def __init__(self, server, window_id, picture=FILE_PICTURE):
        self.server, self.id = server, window_id
        self.locate, self.read_number = picture
        self.geometry = None
        self.offset = None

    def shot(self):
        """A screenshot of the window showing a test frame; finds the image in it the first time."""
        def take():
            # The window grows from the placeholder's size once the first frame is shown.
            self.geometry = self.server.geometry(self.id)
            image = self.server.screenshot(*self.geometry)
            offset = self.locate(image)
            if offset is None:
                return None
            if self.offset not in (None, offset):
                raise AssertionError("the image moved in the window from %s to %s"
                                     % (self.offset, offset))
            self.offset = offset
            return image
        return xvfb.wait_for(take, 20, "a test frame in the window")

    def image_pixel(self, shot, x, y):
        return shot.pixel(self.offset[0] + x, self.offset[1] + y)

    def shown_number(self, shot):
        """The number of the frame in the screenshot; None if it does not read as one."""
        return self.read_number(lambda x, y: self.image_pixel(shot, x, y))

    def wait_for_frame(self, number):
        """Waits until the window shows frame number or a later one; returns the screenshot."""
        def look():
            shot = self.shot()
            shown = self.shown_number(shot)
            return shot if shown is not None and shown >= number else None
        return xvfb.wait_for(look, 30, "frame %d in the window" % number)

    def click_image(self, x, y, button=1):
        if self.offset is None:
            self.shot()
        self.server.click(self.id, self.offset[0] + x, self.offset[1] + y, button)

    def move_to_image(self, x, y):
        if self.offset is None:
            self.shot()
        self.server.move(self.id, self.offset[0] + x, self.offset[1] + y)

    def key(self, *keys):
        self.server.key(self.id, *keys)

    def close(self):
        self.server.close_window(self.id)


def rate_note(fps, speed):
    return ("camgrab: camera 0 runs at %g fps; RadAruz.avi, declared at 15, will play at %s\n"
            % (fps, speed))


def writer_settings(test):
    """The environment that leaves camgrab each of its writers: GStreamer's where its plugins
    are there; without them OpenCV's FFmpeg writer; without FFmpeg too, OpenCV's own."""
    plugins = tempfile.mkdtemp(prefix="camgrab-no-plugins-")
    test.addCleanup(shutil.rmtree, plugins, True)
    no_plugins = {"GST_PLUGIN_SYSTEM_PATH_1_0": plugins, "GST_PLUGIN_PATH_1_0": plugins,
                  "GST_REGISTRY_1_0": os.path.join(plugins, "registry.bin")}
    no_ffmpeg = {"OPENCV_VIDEOIO_PRIORITY_GSTREAMER": "0", "OPENCV_VIDEOIO_PRIORITY_FFMPEG": "0"}
    return {"GStreamer": {}, "FFmpeg": no_plugins, "OpenCV's own": no_ffmpeg}


def dropped_between_served(camera):
    """The frames the camera dropped between the first and the last one it served."""
    first, last = camera["served"][0], camera["served"][-1]
    return [number for number in camera["dropped"] if first < number < last]


class RecorderTestCase(unittest.TestCase):
    """Each class gets an X server of its own; each test, recorders in folders of their own."""

    def assertEndedAsTheCameraAllows(self, run, said=""):
        """A fast camera drops frames whenever the loop is held up for longer than its buffers
        last (a busy machine, at 60 frames a second): then the run must end with 1 and say how
        many, after what else it had to say; otherwise it ends with 0, saying only that."""
        status = run.finish()
        dropped = dropped_between_served(run.camera())
        if not dropped:
            self.assertEqual(status, 0, run.stderr)
            self.assertEqual(run.stderr, said)
            return
        self.assertEqual(status, 1, run.stderr)
        self.assertTrue(run.stderr.startswith(said), run.stderr)
        self.assertRegex(run.stderr[len(said):],
                         r"^camgrab: %d frames? the camera delivered (was|were) lost "
                         % len(dropped))

    @classmethod
    def setUpClass(cls):
        cls.server = xvfb.Xvfb().start()
        cls.videos = tempfile.mkdtemp(prefix="camgrab-videos-")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.videos, ignore_errors=True)

    @classmethod
    def video(cls, count, pix_fmt="bgr0"):
        path = os.path.join(cls.videos, "%s-%d.avi" % (pix_fmt, count))
        if not os.path.exists(path):
            write_video(path, count, pix_fmt)
        return path

    def start(self, argv, env=None, folder=None, hold=False):
        run = Run(argv, self.server.env if env is None else env, folder, hold)
        self.addCleanup(run.cleanup)
        if folder is None:
            self.addCleanup(shutil.rmtree, run.folder, True)
        return run

    def start_from_file(self, video, hold=False, **kwargs):
        argv = [FROM_FILE] + (["--hold"] if hold else []) + [video]
        return self.start(argv, hold=hold, **kwargs)

    def start_camera(self, env=None, folder=None, argv=None, **settings):
        """The shipping camgrab (or argv) on the stand-in camera, set up by fakecam.environment's
        settings (fmt, size, fps, fixed_rate, stall_after, unplug_after); its log is kept."""
        logs = tempfile.mkdtemp(prefix="camgrab-camera-")
        self.addCleanup(shutil.rmtree, logs, True)
        log = os.path.join(logs, "camera.log")
        env = fakecam.environment(self.server.env if env is None else env, log=log, **settings)
        run = self.start(argv or [CAMGRAB], env=env, folder=folder)
        run.camera_log = log
        run.frame_size = tuple(settings.get("size", (WIDTH, HEIGHT)))
        return run

    def window_of(self, run):
        picture = camera_picture(run.frame_size) if run.frame_size else FILE_PICTURE
        try:
            return Window(self.server, self.server.find_window(WINDOW_NAME, process=run.process),
                          picture)
        except RuntimeError as error:
            run.cleanup()
            raise RuntimeError("%s; its stderr:\n%s" % (error, run.stderr)) from None

    def assertRecording(self, path, frame_count=None):
        """The file is a complete 320x240 MJPG AVI at 15 frames a second, its index included, with
        frame_count frames (or however many it holds); returns the decoded frames."""
        self.assertTrue(os.path.exists(path), "no " + OUTPUT_FILE)
        stream = video_stream(path)
        self.assertEqual(
            (stream["codec_name"], stream["width"], stream["height"], stream["r_frame_rate"]),
            ("mjpeg", OUT_WIDTH, OUT_HEIGHT, "15/1"))
        # ffprobe leaves the counts out of an empty file.
        counted = int(stream.get("nb_read_frames", 0))
        if frame_count is None:
            frame_count = counted
        self.assertEqual(counted, frame_count)
        # Without the index written at release, a player cannot seek, and nb_frames is a guess.
        self.assertEqual(index_entries(path), frame_count)
        self.assertEqual(int(stream.get("nb_frames", 0)), frame_count)
        frames = decode(path) if frame_count else []
        self.assertEqual(len(frames), frame_count)
        if frame_count:
            # ffmpeg has nothing to decode in a file with no frame, and says so.
            self.assertWhole(path)
        return frames

    def assertWhole(self, path):
        """The file decodes with no complaint, and its header counts the frames it holds."""
        checked = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "null",
                                  "-"], capture_output=True, text=True)
        self.assertEqual((checked.returncode, checked.stdout + checked.stderr), (0, ""))
        stream = video_stream(path)
        self.assertEqual(int(stream.get("nb_frames", 0)), int(stream.get("nb_read_frames", 0)))

    def assertServedFramesRecorded(self, run, frames):
        """Every frame the camera served, but the first one OpenCV throws away, is recorded
        once, in order, and nothing else is."""
        served = run.camera()["served"]
        self.assertGreater(len(served), 1, "the camera served no frame to record")
        self.assertEqual([fakecam.recorded_number(f) for f in frames],
                         [number & 0xFFFF for number in served[1:]])

    def assertFramesInOrder(self, frames):
        """Recorded frame i is input frame i: none dropped, none repeated."""
        self.assertEqual([recorded_number(f) for f in frames], list(range(len(frames))))
