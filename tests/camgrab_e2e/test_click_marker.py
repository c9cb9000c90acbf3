"""Placing the green dot with the mouse, as seen in the window and in the recording, on the
shipping camgrab and the stand-in camera."""

import unittest

import xvfb
from camgrab_run import HEIGHT, OUT_HEIGHT, OUT_WIDTH, RecorderTestCase, is_green, pixel


class ClickMarker(RecorderTestCase):
    def setUp(self):
        self.begin((640, 480))

    def begin(self, size):
        self.run = self.start_camera(size=size)
        self.window = self.window_of(self.run)
        self.window.wait_for_frame(1)
        self.height = size[1]

    def recorded_place(self, x, y):
        """Where frame point (x, y) ends up in a recorded frame: scaled, rows reversed."""
        width, height = self.run.frame_size
        return x * OUT_WIDTH // width, OUT_HEIGHT - 1 - y * OUT_HEIGHT // height

    def wait_frames(self, count):
        """Lets count frames go by, so that every input sent before was handled in a key wait."""
        shown = self.window.shown_number(self.window.shot())
        return self.window.wait_for_frame(shown + count)

    def wait_for_dot(self, x, y):
        def green_there():
            shot = self.window.shot()
            return shot if is_green(self.window.image_pixel(shot, x, y)) else None
        return xvfb.wait_for(green_there, 10, "the dot at (%d, %d)" % (x, y))

    def assertDotAt(self, shot, x, y):
        self.assertTrue(is_green(self.window.image_pixel(shot, x, y)),
                        "no dot at (%d, %d)" % (x, y))

    def assertNoDotAt(self, shot, x, y):
        self.assertFalse(is_green(self.window.image_pixel(shot, x, y)),
                         "a dot at (%d, %d)" % (x, y))

    def assertDotCentredOn(self, shot, x, y):
        """The dot's column through (x, y) is green from y - 3 to y + 3 and no further, as far
        as it lies inside the image: this tells y from y - 1."""
        for row in range(y - 4, y + 5):
            if 0 <= row < self.height:
                inside = abs(row - y) <= 3
                self.assertEqual(is_green(self.window.image_pixel(shot, x, row)), inside,
                                 "row %d of a dot centred on (%d, %d)" % (row, x, y))

    def test_left_click_puts_the_dot_at_x_and_height_minus_y(self):
        self.assertDotCentredOn(self.window.shot(), 0, 0)
        previous = (0, 0)
        clicks = [
            # (clicked image point, the dot's centre)
            ((600, 300), (600, 180)),
            # Row 0 gives row 480, one past the last: only the top of the dot shows.
            ((320, 0), (320, 480)),
            ((639, 479), (639, 1)),
            ((100, 50), (100, HEIGHT - 50)),
        ]
        for clicked, centre in clicks:
            with self.subTest(click=clicked):
                self.window.click_image(*clicked)
                shot = self.wait_for_dot(centre[0], min(centre[1], HEIGHT - 1))
                self.assertDotCentredOn(shot, *centre)
                self.assertNoDotAt(shot, previous[0], min(previous[1], HEIGHT - 1))
                previous = centre

        # The recording shows the last dot at its flipped place from the next frame on.
        self.wait_frames(3)
        self.window.key("q")
        self.assertEqual(self.run.finish(), 0, self.run.stderr)
        frames = self.assertRecording(self.run.output)
        first, last = frames[0], frames[-1]
        self.assertServedFramesRecorded(self.run, frames)
        first, last = frames[0], frames[-1]
        self.assertTrue(is_green(pixel(first, OUT_WIDTH, *self.recorded_place(0, 0))))
        self.assertTrue(is_green(pixel(last, OUT_WIDTH, *self.recorded_place(100, HEIGHT - 50))))
        self.assertFalse(is_green(pixel(last, OUT_WIDTH, *self.recorded_place(100, 50))))
        self.assertFalse(is_green(pixel(last, OUT_WIDTH, *self.recorded_place(0, 0))))

    def test_the_dot_takes_the_height_of_a_1280x720_picture(self):
        self.run.cleanup()
        self.begin((1280, 720))
        self.window.click_image(1000, 200)
        shot = self.wait_for_dot(1000, 520)
        self.assertDotCentredOn(shot, 1000, 520)
        self.wait_frames(3)
        self.window.key("q")
        self.assertEqual(self.run.finish(), 0, self.run.stderr)
        last = self.assertRecording(self.run.output)[-1]
        # Scaled by 4 and 3, the 7-pixel dot leaves a spot of a pixel or two, and JPEG's
        # half-resolution colour pales it: a tint is all that remains.
        def tint(x, y):
            r, g, b = pixel(last, OUT_WIDTH, *self.recorded_place(x, y))
            return g - max(r, b)
        self.assertGreater(tint(1000, 520), 20)
        self.assertLess(tint(1000, 200), 5)

    def test_other_mouse_input_leaves_the_dot_where_it_is(self):
        def right_click(x, y):
            # The window has no context menu: nothing opens that would hold the recorder.
            before = self.server.visible_windows()
            self.window.click_image(x, y, 3)
            self.wait_frames(3)
            self.assertEqual(self.server.visible_windows() - before, set())

        inputs = [
            ("middle click", lambda x, y: self.window.click_image(x, y, 2)),
            ("right click", right_click),
            ("motion", self.window.move_to_image),
        ]
        dot = (200, HEIGHT - 100)
        self.window.click_image(200, 100)
        self.wait_for_dot(*dot)
        for step, (name, send) in enumerate(inputs):
            with self.subTest(input=name):
                target = (400 + 40 * step, 200)
                send(*target)
                shot = self.wait_frames(3)
                self.assertDotAt(shot, *dot)
                self.assertNoDotAt(shot, target[0], HEIGHT - target[1])
                # A left click still gets through afterwards: the input above was not swallowed.
                dot = (100 + 40 * step, HEIGHT - 300)
                self.window.click_image(dot[0], 300)
                self.wait_for_dot(*dot)


if __name__ == "__main__":
    unittest.main()
