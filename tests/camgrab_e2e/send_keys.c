/* Presses keys as a keyboard does: through XTEST, to whichever window has the focus, by the
 * key's place on the keyboard (its XKB name, such as AD01 for the key marked Q on a US
 * keyboard), in whatever layout the server's keyboard is in. xdotool looks a key up by the
 * symbol it types, and maps a spare key when the layout in use has none: no keyboard does that.
 *
 *   send_keys [--group N] STEP...
 *     --group N   first switch to layout N of the keyboard map (0 is the first), as the user's
 *                 layout switch does
 *     NAME        press and release the key
 *     +NAME       press only (a key held down, or a modifier)
 *     -NAME       release only
 * Steps come 50 ms apart, as a typist's do: the GUI library reports one key per wait, the last.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static KeyCode keycode_named(XkbDescPtr keyboard, const char* name)
{
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code)
        if (strncmp(keyboard->names->keys[code].name, name, XkbKeyNameLength) == 0)
            return (KeyCode)code;
    for (int i = 0; i < keyboard->names->num_key_aliases; ++i) {
        XkbKeyAliasPtr alias = &keyboard->names->key_aliases[i];
        if (strncmp(alias->alias, name, XkbKeyNameLength) == 0)
            return keycode_named(keyboard, alias->real);
    }
    return 0;
}

int main(int argc, char** argv)
{
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "send_keys: cannot open the display\n");
        return 1;
    }
    int event, error, major, minor;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        fprintf(stderr, "send_keys: the display has no XTEST\n");
        return 1;
    }
    XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd);
    if (keyboard == NULL ||
        XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, keyboard) != Success) {
        fprintf(stderr, "send_keys: cannot read the keyboard's key names\n");
        return 1;
    }
    const struct timespec between = {0, 50 * 1000 * 1000};
    for (int i = 1; i < argc; ++i) {
        if (i > 1)
            nanosleep(&between, NULL);
        if (strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
            XkbLockGroup(display, XkbUseCoreKbd, (unsigned)atoi(argv[++i]));
            XSync(display, False);
            continue;
        }
        const char* name = argv[i];
        int press = 1, release = 1;
        if (*name == '+' || *name == '-') {
            press = *name == '+';
            release = !press;
            ++name;
        }
        KeyCode code = keycode_named(keyboard, name);
        if (code == 0) {
            fprintf(stderr, "send_keys: no key named %s on this keyboard\n", name);
            return 2;
        }
        if (press)
            XTestFakeKeyEvent(display, code, True, CurrentTime);
        if (release)
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        XSync(display, False);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    XCloseDisplay(display);
    return 0;
}
