/* Launches a program and reports how long it takes for its window to show and for its first
 * picture to reach the X display:
 *   first_picture_watch TIMEOUT_MS PROGRAM [ARGS...]
 * The clip it plays is one solid colour chosen to appear nowhere else (pure magenta); the watcher
 * reads thin full-width rows of the root window every few milliseconds, so it judges every player
 * the same way, from outside, by what is on the screen. The window counts as shown when the first
 * top-level window (a child of the root, not a pop-up) is mapped. The clock starts just before the
 * fork. Prints the milliseconds to the first marker pixel, then a space and the milliseconds to
 * the window, each -1 when it did not come within TIMEOUT_MS (or the program ended first); then
 * ends the program's whole process group. The program's own output goes to this process's
 * stderr. */
#define _GNU_SOURCE
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kPollNs = 5 * 1000 * 1000, kRowStep = 40, kMaxRows = 256 };

static long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Pure magenta comes back from 4:2:0 H.264 and the players' colour conversion some steps off
 * (255, 39, 255 on screen); the margin still keeps clear of every colour the players' own
 * interfaces draw: greys and whites have green as high as red, the purples and oranges lack red
 * or blue. */
static int is_marker(unsigned long pixel, const XImage *image)
{
    const unsigned r = (unsigned)((pixel & image->red_mask) >> __builtin_ctzl(image->red_mask));
    const unsigned g = (unsigned)((pixel & image->green_mask) >> __builtin_ctzl(image->green_mask));
    const unsigned b = (unsigned)((pixel & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    return r >= 190 && b >= 190 && g <= 100;
}

/* Whether any sampled row of the screen shows the marker colour. Rows read one XGetImage each:
 * a 1-pixel-high strip of the whole width costs a few kilobytes, so polling stays cheap. */
static int screen_shows_marker(Display *display, Window root, int width, int height)
{
    for (int y = kRowStep / 2; y < height; y += kRowStep) {
        XImage *row = XGetImage(display, root, 0, y, (unsigned)width, 1, AllPlanes, ZPixmap);
        if (!row)
            continue;
        int found = 0;
        for (int x = 0; x < width && !found; x += 2)
            found = is_marker(XGetPixel(row, x, 0), row);
        XDestroyImage(row);
        if (found)
            return 1;
    }
    return 0;
}

static void end_group(pid_t child)
{
    kill(-child, SIGTERM);
    for (int i = 0; i < 200; ++i) { /* 2 s to close, then forced */
        if (waitpid(child, NULL, WNOHANG) == child) {
            kill(-child, SIGKILL); /* anything the program left behind */
            return;
        }
        usleep(10 * 1000);
    }
    kill(-child, SIGKILL);
    waitpid(child, NULL, 0);
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s TIMEOUT_MS PROGRAM [ARGS...]\n", argv[0]);
        return 2;
    }
    const long long timeout_ns = atoll(argv[1]) * 1000000LL;
    Display *display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "first_picture_watch: no X display\n");
        return 2;
    }
    fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
    const int screen = DefaultScreen(display);
    const Window root = RootWindow(display, screen);
    const int width = DisplayWidth(display, screen);
    const int height = DisplayHeight(display, screen);
    if (screen_shows_marker(display, root, width, height)) {
        fprintf(stderr, "first_picture_watch: the marker colour is already on the screen\n");
        return 2;
    }

    /* Top-level windows being mapped, told as events on the root. */
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, True);
    double window_ms = -1;

    const long long start = now_ns();
    const pid_t child = fork();
    if (child < 0) {
        perror("fork");
        return 2;
    }
    if (child == 0) {
        setpgid(0, 0);
        dup2(STDERR_FILENO, STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        perror("exec");
        _exit(127);
    }
    setpgid(child, child); /* either side may win the race; both ask for the same group */

    double shown_ms = -1;
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == MapNotify && window_ms < 0 && event.xmap.event == root && !event.xmap.override_redirect)
                window_ms = (double)(now_ns() - start) / 1e6;
        }
        if (screen_shows_marker(display, root, width, height)) {
            shown_ms = (double)(now_ns() - start) / 1e6;
            break;
        }
        if (waitpid(child, NULL, WNOHANG) == child) {
            fprintf(stderr, "first_picture_watch: %s ended before a picture\n", argv[2]);
            kill(-child, SIGKILL);
            printf("-1 %.0f\n", window_ms);
            return 1;
        }
        if (now_ns() - start > timeout_ns)
            break;
        const struct timespec pause = {0, kPollNs};
        nanosleep(&pause, NULL);
    }
    /* A picture may come in the same poll as the map: take the events read up to now. */
    while (window_ms < 0 && XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.event == root && !event.xmap.override_redirect)
            window_ms = shown_ms;
    }
    end_group(child);
    XCloseDisplay(display);
    printf("%.0f %.0f\n", shown_ms, window_ms);
    return shown_ms < 0 ? 1 : 0;
}
