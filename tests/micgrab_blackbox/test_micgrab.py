"""Black-box tests of the built micgrab, driven through the scripted OpenAL in tests/fake_openal."""
import errno
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import wave

from micgrab_run import (BLOCK_BYTES, BLOCK_FRAMES, CAPTURE_SAMPLES, CONNECTED, MICGRAB_SMALL_LIMIT,
                         MicgrabCase)

REPORT_TWO_DEVICES = (b"\nAvailable Capture Devices are:-\n Mic A\nMic B\n"
                      b"\nDefault Capture Device is \nMic A\n")
RUN_LINES = b"start capturing ... \nStop capturing ... \naudio file saved\n"

# The header of a file with no samples, written out by hand: PCM, 1 channel, 22050 Hz,
# 44100 bytes/s, block align 2, 16 bits, an 18-byte fmt chunk with cbSize 0.
EMPTY_WAV = bytes.fromhex(
    "52494646 26000000 57415645"
    "666d7420 12000000 0100 0100 22560000 44ac0000 0200 1000 0000"
    "64617461 00000000")


def wav_header(data_bytes):
    return (b"RIFF" + struct.pack("<I", 38 + data_bytes) + EMPTY_WAV[8:42]
            + struct.pack("<I", data_bytes))


def fetched_frames(blocks):
    """What the fake hands out: frame k of the fetched stream holds k mod 65536."""
    count = blocks * BLOCK_FRAMES
    return struct.pack(f"<{count}H", *(k & 0xFFFF for k in range(count)))


def wav_with(blocks):
    return wav_header(blocks * BLOCK_BYTES) + fetched_frames(blocks)


OPEN_MIC_A = 'alcCaptureOpenDevice("Mic A", 22050, 0x1101, 4410)'
FETCH = "alcCaptureSamples(DEV, 2205)"
STOP = "alcCaptureStop(DEV)"
CLOSE = "alcCaptureCloseDevice(DEV)"


def query(count):
    return f"alcGetIntegerv(DEV, 0x312, 1) = {count}"


def closed_pipe(test):
    """A standard output whose reader is gone: writes fail with EPIPE."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    test.addCleanup(os.close, write_end)
    return write_end


def full_disk(test):
    """A standard output on a full disk: writes fail with ENOSPC."""
    full = open("/dev/full", "wb")
    test.addCleanup(full.close)
    return full


class Transcript(MicgrabCase):
    def test_two_devices_exact_console_and_calls(self):
        run = self.run_micgrab(counts="1000,2206", events=["key@2"])
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.calls, [
            "alcGetString(NULL, 0x310)",
            "alcGetString(NULL, 0x311)",
            OPEN_MIC_A,
            'alcIsExtensionPresent(DEV, "ALC_EXT_disconnect")',
            'alcIsExtensionPresent(NULL, "ALC_SOFT_system_events")',
            "alcCaptureStart(DEV)",
            query(1000),
            query(2206),
            FETCH,
            STOP,
            CLOSE,
        ])
        self.assertEqual(run.capture, wav_with(1))

    def test_device_report_variants(self):
        cases = [
            ("null list", None, "Mic A",
             b"\nDefault Capture Device is \nMic A\n", OPEN_MIC_A),
            ("list whose first name is empty", [""], "Mic A",
             b"\nAvailable Capture Devices are:-\n \nDefault Capture Device is \nMic A\n",
             OPEN_MIC_A),
            ("one device", ["Monitor of Null Output"], "Monitor of Null Output",
             b"\nAvailable Capture Devices are:-\n Monitor of Null Output\n"
             b"\nDefault Capture Device is \nMonitor of Null Output\n",
             'alcCaptureOpenDevice("Monitor of Null Output", 22050, 0x1101, 4410)'),
            ("null default name", ["Mic A", "Mic B"], None,
             b"\nAvailable Capture Devices are:-\n Mic A\nMic B\n"
             b"\nDefault Capture Device is \n\n",
             "alcCaptureOpenDevice(NULL, 22050, 0x1101, 4410)"),
        ]
        for name, devices, default, report, open_call in cases:
            with self.subTest(name):
                run = self.run_micgrab(devices=devices, default=default, stdin_devnull=True)
                self.assertEqual(run.stdout, report + RUN_LINES)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.named("alcCaptureOpenDevice"), [open_call])
                self.assertEqual(run.capture, EMPTY_WAV)

    def test_open_failure_ends_after_report(self):
        # No name at all, or an empty one, is the library knowing of no device: no "" quoted.
        for default, quoted in [("Mic A", b'the capture device "Mic A"'),
                                (None, b"the default capture device"),
                                ("", b"the default capture device")]:
            with self.subTest(default=default):
                run = self.run_micgrab(default=default, open_fails=True)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stdout.endswith(
                    b"\nDefault Capture Device is \n" + (default or "").encode() + b"\n"))
                self.assertNotIn(b"start capturing", run.stdout)
                self.assertEqual(len(run.stderr_lines()), 1)
                self.assertTrue(run.stderr.startswith(
                    b"micgrab: cannot open " + quoted + b":"))
                self.assertIsNone(run.capture)
                self.assertEqual(run.left_behind(), [])
                self.assertTrue(run.calls[-1].startswith("alcCaptureOpenDevice("))


class PendingLoaderError(MicgrabCase):
    def test_a_libsystemd_that_leaves_a_loader_error_costs_no_device(self):
        # Debian testing's libsystemd leaves an error in dlerror() when it is loaded, and OpenAL
        # Soft 1.25 reads dlerror() after loading libpulse (which loads libsystemd) and gives up
        # the back end. The stand-ins do both here: micgrab must have the error cleared first.
        def with_stand_in_libsystemd(workdir):
            return ["env", "LD_LIBRARY_PATH=%s:%s" % (os.environ["FAKE_OPENAL_DIR"],
                                                      os.environ["FAKE_SYSTEMD_DIR"]),
                    "FAKE_OPENAL_DLERROR=read"]

        run = self.run_micgrab(counts="1000,2206", events=["key@2"],
                               wrapper=with_stand_in_libsystemd)
        self.assertEqual((run.returncode, run.stderr), (0, b""))
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
        self.assertNotIn("back end not loaded", "\n".join(run.calls))


class BlockTransfer(MicgrabCase):
    def test_one_block_per_pass_only_when_more_than_a_block_waits(self):
        # With no time going by between the queries, even a count at or past the buffer's size
        # is no sign of lost sound: the loop was never away.
        cases = [
            ("exactly one block waiting", [2205], 0),
            ("one frame more", [2206], 1),
            ("a full device buffer", [4410], 1),
            ("far more than the buffer", [100000], 1),
            ("mixed", [0, 2205, 2206, 1, 4410, 4410, 8820, 2204, 2206], 5),
        ]
        for name, counts, blocks in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts=counts, events=[f"key@{len(counts)}"])
                self.assertEqual(run.returncode, 0)
                expected = []
                for count in counts:
                    expected.append(query(count))
                    if count > BLOCK_FRAMES:
                        expected.append(FETCH)
                start = run.calls.index("alcCaptureStart(DEV)")
                self.assertEqual(run.calls[start + 1:], expected + [STOP, CLOSE])
                self.assertEqual(run.capture, wav_with(blocks))

    def test_long_recording_is_a_readable_wav_with_every_block_in_order(self):
        # 120 blocks: past the 16-bit wrap of the sample pattern and past one device check.
        run = self.run_micgrab(counts="2206x120", events=["key@120"])
        self.assertEqual(run.returncode, 0)
        self.assertEqual(len(run.capture), 46 + 4410 * 120)
        self.assertEqual(run.capture, wav_with(120))
        self.assertEqual(len(run.named("alcCaptureSamples")), 120)
        with wave.open(os.path.join(run.workdir, "Capture.wav")) as reader:
            self.assertEqual((reader.getframerate(), reader.getnchannels(), reader.getsampwidth(),
                              reader.getnframes()), (22050, 1, 2, 120 * BLOCK_FRAMES))

    def test_input_already_there_ends_before_the_first_pass(self):
        for name, options in [("key typed ahead", {"typed_ahead": b"x"}),
                              ("stdin is /dev/null", {"stdin_devnull": True})]:
            with self.subTest(name):
                run = self.run_micgrab(counts="4410x5", **options)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.capture, EMPTY_WAV)
                self.assertEqual(run.queries(), [])
                self.assertEqual(run.calls[-2:], [STOP, CLOSE])

    def test_existing_capture_wav_is_replaced(self):
        def old_recording(workdir):
            with open(os.path.join(workdir, "Capture.wav"), "wb") as old:
                old.write(b"\xff" * 100000)

        run = self.run_micgrab(counts=[2206], events=["key@1"], prepare=old_recording)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.capture, wav_with(1))


class Overrun(MicgrabCase):
    """The loop held up past what the device buffer holds: the buffer reads full, and the clock
    says how much could not fit. The recording goes on; the run ends in an error line."""

    LOST = r"(about \d+\.\d s|up to 0\.1 s) of sound (was|may have been) lost"

    def test_a_stall_is_reported_with_how_much_and_where(self):
        # Four blocks fetched and 2206 frames waiting (0:00.5) when the loop is held up 300 ms;
        # the next pass finds the buffer full; blocks still arrive after it. Between the stalls
        # a frame arrives each pass, never a block: the passes go by without a fetch, and the
        # device is never quiet (which would be a second error line on a slow machine).
        cases = [
            ("once", ["stall@6"], f"2206x5,4410,2206x3,{trickle(710)}", 9,
             f"^micgrab: {self.LOST} at 0:00.5 "),
            ("twice", ["stall@6", "stall@700"], f"2206x5,4410,2206x3,{trickle(690)},4410,2206",
             11, f"^micgrab: {self.LOST} in 2 places, the first at 0:00.5 "),
        ]
        for name, stalls, counts, blocks, line in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts=counts, events=stalls + ["key@720"])
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(len(run.stderr_lines()), 1, run.stderr)
                self.assertRegex(run.stderr_lines()[0], line)
                self.assertRegex(run.stderr_lines()[0], "Capture.wav (has|may have) a gap there$")
                self.assertEqual(run.capture, wav_with(blocks))

    def test_a_stall_the_buffer_rides_out_is_no_loss(self):
        # Held up 100 ms with one block's room left: nothing was dropped, nothing is said. The
        # clock would take a hold-up past 0.2 s for a loss, so a loaded machine has 0.1 s to
        # spare.
        run = self.run_micgrab(counts="2206x3,3400,2206", events=["stall@4", "key@5"],
                               stall_ms=100)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stderr, b"")
        self.assertEqual(run.capture, wav_with(5))


class StopCauses(MicgrabCase):
    def test_each_ends_like_a_key_press(self):
        for cause in ["key", "eof", "INT", "TERM", "HUP", "QUIT"]:
            with self.subTest(cause):
                run = self.run_micgrab(counts="2206,2206", events=[f"{cause}@2"])
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.capture, wav_with(2))
                self.assertEqual(len(run.queries()), 2)
                self.assertEqual(run.calls[-2:], [STOP, CLOSE])


class ThreadSignals(MicgrabCase):
    def test_only_the_main_thread_takes_a_stop_signal_while_recording(self):
        """The watchdog and the writer keep the stop signals blocked, and the signal thread only
        waits for them: a stop never interrupts a write or lands where nobody tests for it."""
        stops = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT)
        masks = {}

        def look_then_interrupt(process):
            deadline = time.monotonic() + 10
            # The device reports nothing, so micgrab records until the signal below.
            while not run_queries(self._calls()):
                self.assertLess(time.monotonic(), deadline, "micgrab never started recording")
                time.sleep(0.01)
            # The signal thread is told apart by its waiting, in which the kernel shows what it
            # waits for as unblocked; look until it is caught waiting (it may be busy with a
            # signal of its own, or not yet scheduled).
            while not masks.get("receivers"):
                self.assertLess(time.monotonic(), deadline, "no thread waits for the signals")
                time.sleep(0.01)
                masks.clear()
                for tid in os.listdir(f"/proc/{process.pid}/task"):
                    task = f"/proc/{process.pid}/task/{tid}"
                    with open(task + "/wchan") as wchan:
                        if "sigtimedwait" in wchan.read():
                            masks["receivers"] = masks.get("receivers", 0) + 1
                            continue
                    with open(task + "/status") as status:
                        for line in status:
                            if line.startswith("SigBlk:"):
                                masks[int(tid)] = int(line.split()[1], 16)
            masks["main"] = process.pid
            process.send_signal(signal.SIGINT)

        # A block each pass: the device is not quiet for however long the look takes.
        run = self.run_micgrab(counts="2206x4000", during=look_then_interrupt)
        self.assertEqual(run.returncode, 0, run.stderr)
        main = masks.pop("main")
        self.assertEqual(masks.pop("receivers"), 1)
        # Main, watchdog, writer.
        self.assertGreaterEqual(len(masks), 3, masks)
        taking = sorted(tid for tid, mask in masks.items()
                        if any(not mask & (1 << (sig - 1)) for sig in stops))
        self.assertEqual(taking, [main])


def trickle(passes):
    """Counts for passes queries in which one more frame waits each time."""
    return ",".join(str(count) for count in range(1, passes + 1))


def run_queries(calls):
    return [call for call in calls if f", {CAPTURE_SAMPLES}, " in call]


class DeviceLoss(MicgrabCase):
    def test_lost_device_finishes_the_file_without_stop_or_close(self):
        # Lost after query 150: the check before query 100 still sees it, the one before 200 not.
        # A frame more each query after the blocks: however slowly a busy machine makes the
        # passes, the device is not quiet before it is lost.
        run = self.run_micgrab(counts=f"2206x3,{trickle(300)}", events=["lost@150"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
        self.assertEqual(len(run.stderr_lines()), 1)
        self.assertTrue(run.stderr.startswith(b"micgrab: lost the capture device"))
        self.assertEqual(run.capture, wav_with(3))
        self.assertEqual(run.named("alcCaptureStop"), [])
        self.assertEqual(run.named("alcCaptureCloseDevice"), [])
        # (sample queries made before it, answer) for every device check
        checks, queries = [], 0
        for call in run.named("alcGetIntegerv"):
            if f", {CONNECTED}, " in call:
                checks.append((queries, call.rsplit(" ", 1)[1]))
            else:
                queries += 1
        self.assertEqual(checks, [(99, "1"), (199, "0")])
        self.assertEqual(run.calls[-1], "alcGetIntegerv(DEV, 0x313, 1) = 0")

    def test_a_pipewire_server_gone_while_sound_came_ends_the_recording_once_quiet(self):
        # OpenAL's PipeWire backend gives no sign when its server dies (no ALC_CONNECTED; the
        # count only stands still): the server's socket tells. Here a real listening socket,
        # closed by the test while sound still comes; once the quiet has lasted the few tenths
        # of a second the check waits for, the recording ends, before the quiet is long enough
        # (1 s, counted by micgrab pass by pass) to be reported as no sound.
        sound_queries = 2000
        for attempt in range(3):
            runtime = tempfile.mkdtemp(dir=self.scratch)
            server = socket.socket(socket.AF_UNIX)
            server.bind(os.path.join(runtime, "pipewire-0"))
            server.listen()
            closed_after = []

            def close_the_server(process):
                # The first query: the sockets were found before it.
                self.wait_for_call(f", {CAPTURE_SAMPLES}, 1) = 1")
                server.close()
                closed_after.append(len(run_queries(self._calls())))

            def pipewire_only(workdir):
                return ["env", "-u", "PIPEWIRE_REMOTE", "-u", "PULSE_SERVER",
                        "PIPEWIRE_RUNTIME_DIR=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
                        "PULSE_RUNTIME_PATH=" + runtime]

            try:
                run = self.run_micgrab(counts=trickle(sound_queries), disconnect_ext=False,
                                       wrapper=pipewire_only, during=close_the_server)
            finally:
                server.close()
            # A test held up past the sound on a busy machine closed it in the quiet: again.
            if closed_after and closed_after[0] < sound_queries:
                break
        self.assertLess(closed_after[0], sound_queries, "the socket closed only in the quiet")
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertEqual(run.stderr_lines(), [
            "micgrab: lost the capture device (audio server stopped or microphone "
            "unplugged); Capture.wav holds what was recorded until then"])
        self.assertGreater(len(run.queries()), sound_queries)

    def test_a_removed_device_ends_the_recording_only_when_it_left_the_list(self):
        # A library that reports removed devices (ALC_SOFT_system_events): at the report the
        # list is read, and the recording ends when the device it records is no longer in it
        # (sound keeps coming all the same: the server moved the stream to another device).
        cases = [
            ("this device unplugged", "unplug@50", 1),
            ("another device removed", "removed@50", 0),
        ]
        for name, event, status in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts=f"2206x3,{trickle(150)}",
                                       events=[event, "key@150"], system_events=True)
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.capture, wav_with(3))
                self.assertIn("alcEventControlSOFT(0x19d8, 1)", run.calls)
                # Read once at the start and once at the report.
                self.assertEqual(run.calls.count("alcGetString(NULL, 0x310)"), 2)
                if status == 0:
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(len(run.queries()), 150)
                    self.assertEqual(run.calls[-2:], [STOP, CLOSE])
                    continue
                self.assertEqual(run.stderr_lines(), [
                    "micgrab: lost the capture device (audio server stopped or microphone "
                    "unplugged); Capture.wav holds what was recorded until then"])
                # Right after the query that brought the report, not at the next tenth second.
                self.assertEqual(len(run.queries()), 50)
                self.assertEqual(run.named("alcCaptureStop"), [])

    def test_without_the_disconnect_extension_the_device_is_never_asked(self):
        run = self.run_micgrab(counts=f"2206,{trickle(200)}", events=["lost@1", "key@150"],
                               disconnect_ext=False)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
        self.assertEqual(run.queries(CONNECTED), [])
        self.assertEqual(len(run.queries()), 150)
        self.assertEqual(run.calls[-2:], [STOP, CLOSE])
        self.assertEqual(run.capture, wav_with(1))


class Watchdog(MicgrabCase):
    def test_a_call_that_never_returns_ends_the_run(self):
        started = REPORT_TWO_DEVICES + b"start capturing ... \n"
        cases = [
            ("sample count query", "query:3", "2206x3", [], 2, started),
            ("fetch", "fetch:2", "2206x3", [], 1, started),
            ("device check", "connected:1", "2206x100", [], 99, started),
            ("stop", "stop", "2206x2", ["key@2"], 2, started),
            ("close", "close", "2206x2", ["key@2"], 2, REPORT_TWO_DEVICES + RUN_LINES),
        ]
        for name, hang, counts, events, blocks, stdout in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts=counts, events=events, hang=hang, timeout=5)
                self.assertLess(run.seconds, 3.0)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.calls[-1].endswith(" hangs"), run.calls[-1])
                self.assertEqual(run.stdout, stdout)
                self.assertEqual(len(run.stderr_lines()), 1)
                self.assertTrue(run.stderr.startswith(
                    b"micgrab: the capture device stopped responding"))
                self.assertEqual(run.capture, wav_with(blocks))


class FileFailures(MicgrabCase):
    def test_capture_wav_that_cannot_be_created_ends_before_capture(self):
        # Root may write anywhere, so the failure is made in a way root cannot get around: a file
        # size limit (ulimit -f) below the header, whose SIGXFSZ must not kill micgrab either.
        # The fake's log is cut by the same limit, so this does not look at the calls.
        run = self.run_micgrab(counts="4410x3", events=["key@3"], file_size_limit=20)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES)
        self.assertEqual(run.stderr_lines(), [
            "micgrab: cannot create Capture.wav in the current folder: this process's file size "
            "limit of 20 bytes (ulimit -f) leaves no room for it; raise the limit "
            "(ulimit -f unlimited) and start micgrab again"])
        self.assertIsNone(run.capture)
        self.assertEqual(run.left_behind(), [])

    def test_a_name_that_is_no_regular_file_is_refused_before_anything_blocks(self):
        def directory(workdir):
            os.mkdir(os.path.join(workdir, "Capture.wav"))

        def fifo(workdir):
            os.mkfifo(os.path.join(workdir, "Capture.wav"))

        def link_to(target):
            def make(workdir):
                os.symlink(target, os.path.join(workdir, "Capture.wav"))
            return make

        cases = [
            ("a directory", directory, "a directory"),
            ("a FIFO with no reader", fifo, "a FIFO (named pipe)"),
            ("a link to /dev/null", link_to("/dev/null"), "a character device"),
            ("a link to a directory", link_to("/"), "a directory"),
        ]
        for name, prepare, kind in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts="4410x3", events=["key@3"], prepare=prepare,
                                       timeout=5)
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES)
                self.assertEqual(run.stderr_lines(), [
                    "micgrab: cannot record into Capture.wav in the current folder: it is %s, "
                    "not a regular file; remove or rename it, or record in another folder" % kind])
                self.assertEqual(run.left_behind(), ["Capture.wav"])
                self.assertEqual(run.calls[2:], [OPEN_MIC_A, CLOSE])

    def test_a_dangling_link_records_into_what_it_names(self):
        def dangling(workdir):
            os.symlink("elsewhere.wav", os.path.join(workdir, "Capture.wav"))

        run = self.run_micgrab(counts=[2206], events=["key@1"], prepare=dangling)
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.capture, wav_with(1))
        self.assertEqual(os.readlink(os.path.join(run.workdir, "Capture.wav")), "elsewhere.wav")

    def test_a_file_another_process_records_into_is_left_alone(self):
        recording = b"RIFF" + b"\x11" * 10000
        held = []

        def locked_by_another(workdir):
            path = os.path.join(workdir, "Capture.wav")
            with open(path, "wb") as f:
                f.write(recording)
            fd = os.open(path, os.O_WRONLY)
            self.addCleanup(os.close, fd)
            fcntl.flock(fd, fcntl.LOCK_EX)
            held.append(fd)

        run = self.run_micgrab(counts="2206x3", events=["key@3"], prepare=locked_by_another)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES)
        self.assertEqual(len(run.stderr_lines()), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(
            b"micgrab: another micgrab is recording into Capture.wav in this folder"))
        self.assertEqual(run.capture, recording)
        self.assertEqual(run.calls[2:], [OPEN_MIC_A, CLOSE])

    def test_capture_wav_removed_while_recording_is_an_error(self):
        run = self.run_micgrab(counts="2206x3", events=["unlink@2", "key@3"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + b"start capturing ... \n"
                         b"Stop capturing ... \n")
        self.assertEqual(run.stderr_lines(), [
            "micgrab: Capture.wav was deleted while recording (the file removed, or its folder); "
            "the recording is lost"])
        self.assertIsNone(run.capture)
        self.assertEqual(run.calls[-2:], [STOP, CLOSE])

    def test_a_file_size_limit_stops_the_recording_with_the_whole_blocks(self):
        """The limit named, the file cut back to its whole blocks and the sizes saying so, the
        device stopped and closed. SIGXFSZ keeps its default action here, as `ulimit -f` leaves
        it: micgrab must not die of it."""
        def process_limit(size):
            return ("micgrab: Capture.wav reached this process's file size limit of %s "
                    "(ulimit -f); recording stopped, and Capture.wav holds what was recorded "
                    "until then; raise the limit (ulimit -f unlimited) to record longer" % size)

        def efbig_on_block(block):
            # A file system's largest file: EFBIG with no limit set for the process, on that
            # block's write. strace counts each thread's calls apart, and the writer's thread
            # writes only the blocks (the size patches are pwrites).
            # A sanitizer build's leak check cannot work in a traced program: it is left out there.
            leaks_off = "ASAN_OPTIONS=%s:detect_leaks=0" % os.environ.get("ASAN_OPTIONS", "")
            return lambda workdir: [
                "env", leaks_off, "strace", "-f", "-o", "/dev/null", "-P", os.path.join(workdir, "Capture.wav"),
                "-e", "trace=write", "-e", "inject=write:error=EFBIG:when=%d" % block]

        cases = [
            ("ulimit -f at a block's end: the next block gets no byte in",
             dict(file_size_limit=46 + 3 * BLOCK_BYTES), 3, process_limit("13 KiB")),
            ("ulimit -f inside a block: its write comes up short, and the part is cut off",
             dict(file_size_limit=46 + 3 * BLOCK_BYTES + 1000), 3, process_limit("13.9 KiB")),
            ("the file system's largest file", dict(wrapper=efbig_on_block(3)), 2,
             "micgrab: Capture.wav reached the largest file the file system of this folder can "
             "hold (8.7 KiB); recording stopped, and Capture.wav holds what was recorded until "
             "then; record in a folder on another file system to record longer"),
        ]
        for name, how, blocks, line in cases:
            with self.subTest(name):
                if "wrapper" in how:
                    self.require_strace()
                run = self.run_micgrab(counts="2206x6", events=["key@6"], **how)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.stderr_lines(), [line])
                self.assertEqual(run.capture, wav_with(blocks))
                # The file is written beside the loop, which fetches the failed block and may
                # fetch more before it hears: on a busy machine every one the device had (6).
                self.assertIn(len(run.named("alcCaptureSamples")), range(blocks + 1, 7))
                self.assertEqual(run.calls[-2:], [STOP, CLOSE])

    def require_strace(self):
        # A container may forbid tracing.
        try:
            probe = subprocess.run(["strace", "-f", "-o", "/dev/null", "true"],
                                   capture_output=True, text=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("strace is not installed")
        if probe.returncode != 0:
            self.skipTest("strace cannot trace here: " + probe.stderr.strip())


class StartUpSignals(MicgrabCase):
    """Before the recording starts (the library may block for long on a server that does not
    answer) a stop signal ends the program at once with 128 + its number, leaving no Capture.wav
    that was not there; a signal ignored at start stays ignored, before and during the recording."""

    def test_a_stop_signal_before_the_recording_ends_the_program(self):
        # Standard output is a pipe, which stdio buffers whole: what was reported must be out
        # before such an end, which leaves through _exit.
        moments = [
            # (moment, the call that hangs, a Capture.wav there before, one left after, stdout)
            ("asking for the devices", "list", False, False, b""),
            ("opening the device", "open", False, False, REPORT_TWO_DEVICES),
            ("starting capture", "start", False, False, REPORT_TWO_DEVICES),
            ("starting capture, the file there before", "start", True, True, REPORT_TWO_DEVICES),
        ]
        signals = [(signal.SIGINT, 130), (signal.SIGTERM, 143), (signal.SIGHUP, 129),
                   (signal.SIGQUIT, 131)]
        for moment, hang, there_before, left_after, stdout in moments:
            for sig, status in signals:
                with self.subTest(moment=moment, signal=sig.name):
                    def stop(process):
                        self.wait_for_call(" hangs")
                        process.send_signal(sig)

                    def earlier_file(workdir):
                        if there_before:
                            with open(os.path.join(workdir, "Capture.wav"), "wb") as f:
                                f.write(EMPTY_WAV)
                    run = self.run_micgrab(hang=hang, prepare=earlier_file, during=stop,
                                           timeout=5)
                    self.assertEqual(run.returncode, status)
                    self.assertLess(run.seconds, 3.0)
                    self.assertEqual(run.stderr, b"")
                    self.assertEqual(run.stdout, stdout)
                    self.assertEqual(run.capture is not None, left_after, run.left_behind())

    def test_a_signal_ignored_at_start_stays_ignored(self):
        for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=sig.name, moment="before the recording"):
                def ignored_then_terminated(process):
                    self.wait_for_call(" hangs")
                    # Both pending at once are taken lowest number first: SIGTERM comes second.
                    process.send_signal(sig)
                    process.send_signal(signal.SIGTERM)
                run = self.run_micgrab(hang="open", ignored_signals=(sig,),
                                       during=ignored_then_terminated, timeout=5)
                self.assertEqual(run.returncode, 143)
            with self.subTest(signal=sig.name, moment="recording"):
                name = sig.name[3:]
                run = self.run_micgrab(counts="2206x4", events=[f"{name}@2", "key@4"],
                                       ignored_signals=(sig,))
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.capture, wav_with(4))
                self.assertEqual(len(run.queries()), 4)


class HostileNames(MicgrabCase):
    """A device's name is chosen by whoever names the device: no byte of it may act on the
    terminal or break a line of the report. The library still gets the name as it is."""

    TITLE = "\x1b]0;owned\x07Mic"
    FORGED = "Mic\nstart capturing ... \n\raudio file saved"

    def test_names_are_printed_with_control_bytes_and_invalid_utf8_escaped(self):
        cases = [
            ("a window title", self.TITLE, rb"\x1b]0;owned\x07Mic"),
            ("lines forged", self.FORGED, rb"Mic\x0astart capturing ... \x0a\x0daudio file saved"),
            ("screen cleared, colour, backspace",
             "\x1b[2J\x1b[31mred\b", rb"\x1b[2J\x1b[31mred\x08"),
            ("Latin-1", "Caf\udce9", rb"Caf\xe9"),
            ("valid UTF-8 kept", "Микрофон · Casque d’écoute",
             "Микрофон · Casque d’écoute".encode()),
        ]
        for name, device, printed in cases:
            with self.subTest(name):
                run = self.run_micgrab(devices=("Plain Mic", device), default=device,
                                       counts=[2206], events=["key@1"])
                self.assertEqual(run.stdout, b"\nAvailable Capture Devices are:-\n Plain Mic\n"
                                 + printed + b"\n\nDefault Capture Device is \n" + printed + b"\n"
                                 + RUN_LINES)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn('\nalcCaptureOpenDevice("%s", 22050, 0x1101, 4410)\n' % device,
                              "\n".join(run.calls))

    def test_the_cannot_open_line_escapes_the_name_too(self):
        run = self.run_micgrab(devices=(self.FORGED,), default=self.FORGED, open_fails=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(len(run.stderr_lines()), 1, run.stderr)
        self.assertTrue(run.stderr.startswith(
            rb'micgrab: cannot open the capture device "Mic\x0astart capturing ... \x0a\x0daudio '
            rb'file saved": '), run.stderr)


class BrokenOutput(MicgrabCase):
    """Standard output that cannot be written (a reader gone, a full disk) never ends the
    recording: it goes on to the key, the file is finished, and the failure is said once on
    stderr with exit status 1."""

    def test_the_recording_goes_on_and_the_failure_is_said_once(self):
        deleted = ("micgrab: Capture.wav was deleted while recording (the file removed, or its "
                   "folder); the recording is lost")
        saved = "; the recording went on, and Capture.wav was saved"
        # (what, standard output, errno, events, lines before the report's, the report's end,
        # what is left in Capture.wav)
        cases = [
            ("a reader gone before the start", closed_pipe, "EPIPE", [], [], saved, wav_with(30)),
            ("/dev/full", full_disk, "ENOSPC", [], [], saved, wav_with(30)),
            # Nothing was saved, so the line must not say it was.
            ("a reader gone, Capture.wav deleted", closed_pipe, "EPIPE", ["unlink@2"],
             [deleted], "; the recording went on", None),
        ]
        for name, output, reason, events, before, end, capture in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts="2206x30", events=events + ["key@30"],
                                       stdout=output(self))
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stderr_lines(), before + [
                    "micgrab: could not write the report to standard output (%s)%s"
                    % (os.strerror(getattr(errno, reason)), end)])
                self.assertEqual(run.capture, capture)
                self.assertEqual(len(run.queries()), 30)
                self.assertEqual(run.calls[-2:], [STOP, CLOSE])

    def test_a_reader_that_goes_after_the_report(self):
        # The pipe is read up to "start capturing ... " and closed while the recording runs.
        read_end, write_end = os.pipe()
        reader = os.fdopen(read_end, "rb")
        heard = []

        def hear_the_start_then_go(process):
            os.close(write_end)
            line = b""
            while not line.endswith(b"start capturing ... \n"):
                line += reader.read(1)
                self.assertTrue(line, "no start line")
            heard.append(line)
            reader.close()

        run = self.run_micgrab(counts=trickle(1000), events=["key@1000"], stdout=write_end,
                               during=hear_the_start_then_go)
        self.assertEqual(heard, [REPORT_TWO_DEVICES + b"start capturing ... \n"])
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr_lines(), [
            "micgrab: could not write the report to standard output (%s); the recording went "
            "on, and Capture.wav was saved" % os.strerror(errno.EPIPE)])
        self.assertEqual(run.capture, EMPTY_WAV)
        self.assertEqual(run.calls[-2:], [STOP, CLOSE])


class QuietDevice(MicgrabCase):
    """A device that gives nothing for a second or more (a suspended source): the file lacks that
    time, so the end says how long and where, with exit status 1. Sound that comes after the quiet
    faster than the clock runs (a stalled server handing over what it held) is sound the file does
    not lack: the line says only the rest."""

    QUIET = (r"^micgrab: no sound came from the capture device for (\d+\.\d) s at (\d:\d\d\.\d) "
             r"into the recording \(the source suspended, or nothing feeding it\); Capture.wav "
             r"lacks (that time|(\d+\.\d) s of it)$")

    def test_quiet_is_reported_with_how_long_and_where(self):
        # The count stands still for so many passes, each of which sleeps 1 ms: 2500 take 2.5 s
        # or more, of which a second may go unseen on a busy machine (passes more than 0.1 s
        # apart are the loop held up, not counted). A stalled query would not do: the watchdog
        # ends a call held up for 1 s, and a loop held up is no quiet of the device's.
        # came_late: seconds of sound handed over at once after the quiet (a block a query).
        cases = [
            ("nothing at all", "", 2500, 0, "0:00.0", 0.0),
            ("quiet, then three blocks at once", "2206x3,0x2500,2206x3", 2506, 6, "0:00.3", 0.2),
            ("quiet, then blocks in time", "2206x3,0x2500,2206,0x98,2206,0x98,2206", 2702, 6,
             "0:00.3", 0.0),
            ("0.3 s is no quiet worth a word", "2206x3,0x300,2206x3", 306, 6, None, 0.0),
        ]
        for name, counts, key_at, blocks, at, came_late in cases:
            with self.subTest(name):
                run = self.run_micgrab(counts=counts, events=[f"key@{key_at}"])
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.capture, wav_with(blocks))
                if at is None:
                    self.assertEqual(run.returncode, 0)
                    self.assertEqual(run.stderr, b"")
                    continue
                self.assertEqual(run.returncode, 1)
                self.assertEqual(len(run.stderr_lines()), 1, run.stderr)
                quiet = re.match(self.QUIET, run.stderr_lines()[0])
                self.assertIsNotNone(quiet, run.stderr)
                self.assertEqual(quiet.group(2), at)
                seconds = float(quiet.group(1))
                self.assertGreaterEqual(seconds, 1.5)
                self.assertLessEqual(seconds, run.seconds + 0.05)  # rounded
                lacking = float(quiet.group(4)) if quiet.group(4) else seconds
                # To within the block that ends the quiet (its frames may have come in time),
                # and the rounding.
                self.assertLessEqual(lacking, seconds - came_late + 0.05, run.stderr)
                self.assertGreaterEqual(lacking, seconds - came_late - 0.15, run.stderr)


class SizeLimit(MicgrabCase):
    """The largest file a WAV's 32-bit sizes describe, reached by a build of the same sources
    whose limit is five blocks: the loop stops there, the file is whole, exit status 1."""

    def test_the_recording_stops_at_the_largest_size(self):
        if not MICGRAB_SMALL_LIMIT:
            self.skipTest("MICGRAB_SMALL_LIMIT is not set; run this through ctest")
        run = self.run_micgrab(counts="2206x20", events=["key@20"], program=MICGRAB_SMALL_LIMIT)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
        self.assertEqual(run.stderr_lines(), [
            "micgrab: Capture.wav reached the largest size a WAV file can hold; recording "
            "stopped"])
        self.assertEqual(run.capture, wav_with(5))
        # Stopped by itself at the sixth block: no key, and no fetch past the fifth.
        self.assertEqual(len(run.queries()), 6)
        self.assertEqual(len(run.named("alcCaptureSamples")), 5)
        self.assertEqual(run.calls[-2:], [STOP, CLOSE])
        with wave.open(os.path.join(run.workdir, "Capture.wav")) as reader:
            self.assertEqual(reader.getnframes(), 5 * BLOCK_FRAMES)


class CommandLine(MicgrabCase):
    def test_help_and_version_touch_nothing(self):
        usage = re.compile(rb"Usage: micgrab\n.*--version", re.S)
        version = re.compile(rb"micgrab \d+\.\d+\.\d+\n\Z")
        for args, expected in [(["-h"], usage), (["--help"], usage), (["--version"], version),
                               (["stray", "--help"], usage)]:
            with self.subTest(args=args):
                run = self.run_micgrab(*args, stdin_devnull=True)
                self.assertEqual(run.returncode, 0)
                self.assertRegex(run.stdout, expected)
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.calls, [])
                self.assertEqual(run.left_behind(), [])

    def test_help_and_version_that_cannot_be_written_are_a_failure(self):
        for args in (["--help"], ["--version"]):
            for output, reason in ((closed_pipe, errno.EPIPE), (full_disk, errno.ENOSPC)):
                with self.subTest(args=args, output=output.__name__):
                    run = self.run_micgrab(*args, stdin_devnull=True, stdout=output(self))
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(run.stderr_lines(), [
                        "micgrab: could not write to standard output: " + os.strerror(reason)])
                    self.assertEqual(run.calls, [])

    def test_stray_arguments_are_warned_about_then_ignored(self):
        for args in [["-x"], ["one", "two words"]]:
            with self.subTest(args=args):
                run = self.run_micgrab(*args, counts=[2206], events=["key@1"])
                lines = run.stderr_lines()
                self.assertEqual(len(lines), len(args))
                for line, arg in zip(lines, args):
                    self.assertTrue(line.startswith("micgrab: "), line)
                    self.assertIn(f"'{arg}'", line)
                self.assertEqual(run.stdout, REPORT_TWO_DEVICES + RUN_LINES)
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.capture, wav_with(1))


if __name__ == "__main__":
    unittest.main()
