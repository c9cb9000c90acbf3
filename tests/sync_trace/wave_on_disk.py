"""What makes a Capture.wav left by a crash a valid recording: checked against the file the run
finished with."""
import struct

HEADER_BYTES = 46
BLOCK_BYTES = 4410


def counted(image):
    """The bytes of sound the header counts; 0 for a file too short to have one."""
    if len(image) < HEADER_BYTES:
        return 0
    return struct.unpack_from("<I", image, 42)[0]


def problems(image, finished):
    """What is wrong with image as a WAV holding the start of the finished recording."""
    if len(image) < HEADER_BYTES:
        return ["%d bytes: no header" % len(image)]
    found = []
    riff, data = struct.unpack_from("<I", image, 4)[0], counted(image)
    if image[:4] + image[8:42] != finished[:4] + finished[8:42]:
        found.append("the header is not the one the run wrote")
    # The RIFF size is patched first: a crash between the two patches leaves it ahead.
    if riff < data + 38:
        found.append("RIFF size %d for a data size of %d" % (riff, data))
    if 8 + riff > len(image):
        found.append("the RIFF size counts %d bytes, the disk holds %d" % (8 + riff, len(image)))
    if data % BLOCK_BYTES:
        found.append("data size %d is no whole number of blocks" % data)
    if HEADER_BYTES + data > len(image):
        found.append("the sizes count %d bytes of sound, the disk holds %d"
                     % (data, len(image) - HEADER_BYTES))
    elif image[HEADER_BYTES:HEADER_BYTES + data] != finished[HEADER_BYTES:HEADER_BYTES + data]:
        found.append("the sound counted is not the sound recorded")
    return found
