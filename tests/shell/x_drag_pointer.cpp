// Presses the primary button at a screen point, waits, moves the pointer by an offset in small
// steps with the button held, and releases it: a person dragging by hand, through the XTEST
// extension. Exits 0 when done, 1 without XTEST, 2 without a display.
//   x_drag_pointer <x> <y> <dx> <dy> [hold_ms]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

void x_drag_pause(Display* display, int ms) {
    XFlush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s <x> <y> <dx> <dy> [hold_ms]\n", argv[0]);
        return 2;
    }
    const int x = std::atoi(argv[1]);
    const int y = std::atoi(argv[2]);
    const int dx = std::atoi(argv[3]);
    const int dy = std::atoi(argv[4]);
    // The press travels through the page and back to the window system before the drag starts.
    const int hold_ms = argc == 6 ? std::atoi(argv[5]) : 1000;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return 2;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return 1;
    }
    constexpr int kSteps = 12;
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    x_drag_pause(display, 100);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    x_drag_pause(display, hold_ms);
    for (int i = 1; i <= kSteps; ++i) {
        XTestFakeMotionEvent(display, -1, x + dx * i / kSteps, y + dy * i / kSteps, CurrentTime);
        x_drag_pause(display, 40);
    }
    x_drag_pause(display, 200);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    x_drag_pause(display, 100);
    XCloseDisplay(display);
    return 0;
}
