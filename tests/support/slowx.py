"""A display reached over a slow link, as through ssh -X or a remote desktop: a proxy of ours
between the clients and a private Xvfb, passing what clients send at no more than a set number of
bytes a second (the replies and events coming back are not held up).

The Xvfb must have no MIT-SHM (xvfb.Xvfb(shared_memory=False)), as a display on another machine
has none: with it, Qt would hand images over in shared memory, and asks for a segment whose
descriptor no byte proxy can pass on (QT_X11_NO_MITSHM does not stop that). stop() returns how
many bytes the clients sent. Run as a program, this file is the proxy itself:
    slowx.py SOCKET TARGET_SOCKET BYTES_PER_SECOND
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

from processes import die_with_parent, end_process

X_SOCKETS = "/tmp/.X11-unix"
CHUNK = 16 * 1024


def _unused_display_number():
    for number in range(700, 900):
        if not (os.path.exists("%s/X%d" % (X_SOCKETS, number)) or
                os.path.exists("/tmp/.X%d-lock" % number)):
            return number
    raise RuntimeError("no free display number")


class SlowDisplay:
    """The display of server (an xvfb.Xvfb) at bytes_per_second; env points a program at it."""

    def __init__(self, server, bytes_per_second):
        self.server, self.rate = server, bytes_per_second
        self.process = self.socket = self.env = None

    def start(self):
        number = _unused_display_number()
        self.socket = "%s/X%d" % (X_SOCKETS, number)
        target = "%s/X%s" % (X_SOCKETS, self.server.display.lstrip(":"))
        self.process = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), self.socket, target, str(self.rate)],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
            preexec_fn=die_with_parent())
        if self.process.stdout.readline() != b"listening\n":
            raise RuntimeError("the slow display's proxy did not start")
        self.env = dict(self.server.env, DISPLAY=":%d" % number)
        return self

    def stop(self):
        sent = None
        if self.process is not None:
            end_process(self.process)
            sent = int(self.process.stdout.read() or 0)
            self.process.stdout.close()
        self.process = None
        if self.socket and os.path.exists(self.socket):
            os.unlink(self.socket)
        return sent


_sent = [0]


def _pass(source, sink, bytes_per_second):
    """Copies source to sink, at no more than bytes_per_second when that is set."""
    sent, started = 0, time.monotonic()
    try:
        while True:
            data = source.recv(CHUNK)
            if not data:
                break
            sink.sendall(data)
            if bytes_per_second:
                _sent[0] += len(data)
                sent += len(data)
                ahead = sent / bytes_per_second - (time.monotonic() - started)
                if ahead > 0:
                    time.sleep(ahead)
                elif ahead < -0.05:
                    # An idle link saves up no allowance for a later burst.
                    sent, started = 0, time.monotonic()
    except OSError:
        pass
    finally:
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _serve(path, target, bytes_per_second):
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(16)
    print("listening", flush=True)
    while True:
        client, _ = listener.accept()
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(target)
        threading.Thread(target=_pass, args=(client, server, bytes_per_second),
                         daemon=True).start()
        threading.Thread(target=_pass, args=(server, client, 0), daemon=True).start()


def _report_and_exit(*_):
    if os.path.exists(sys.argv[1]):
        os.unlink(sys.argv[1])
    print(_sent[0], flush=True)
    os._exit(0)


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, _report_and_exit)
    try:
        _serve(sys.argv[1], sys.argv[2], float(sys.argv[3]))
    finally:
        if os.path.exists(sys.argv[1]):
            os.unlink(sys.argv[1])
