/* screen-sampler <x> <y> <width> <height> <interval ms> <#rrggbb>: samples a
 * region of the screen every <interval ms> until it is ended, and writes one
 * line per sample:
 *   <ms since the epoch> <pixels> <light pixels> <pixels of #rrggbb> <gold pixels>
 * Light: every channel at least 160 (white, near-white, the toolkit's light
 * window colour). Gold: within 6 of #c9a962 in each channel, the wrapper
 * page's spinner arc and primary button. Fast enough to catch a frame that
 * shows for a few tens of milliseconds, which `import` is not. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static volatile sig_atomic_t stop = 0;

static void on_signal(int sig) {
  (void)sig;
  stop = 1;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static int near(unsigned v, unsigned want) { return v + 6 >= want && v <= want + 6; }

int main(int argc, char **argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: screen-sampler <x> <y> <width> <height> <interval ms> <#rrggbb>\n");
    return 2;
  }
  int x = atoi(argv[1]), y = atoi(argv[2]);
  unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  long interval = atol(argv[5]);
  unsigned colour = 0;
  if (width == 0 || height == 0 || interval <= 0 || argv[6][0] != '#' ||
      sscanf(argv[6] + 1, "%6x", &colour) != 1) {
    fprintf(stderr, "screen-sampler: bad arguments\n");
    return 2;
  }
  Display *dpy = XOpenDisplay(NULL);
  if (dpy == NULL) {
    fprintf(stderr, "screen-sampler: cannot open display\n");
    return 1;
  }
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, on_signal);
  Window root = DefaultRootWindow(dpy);
  const unsigned cr = (colour >> 16) & 0xff, cg = (colour >> 8) & 0xff, cb = colour & 0xff;
  while (!stop) {
    long long started = now_ms();
    XImage *image = XGetImage(dpy, root, x, y, width, height, AllPlanes, ZPixmap);
    if (image == NULL) {
      fprintf(stderr, "screen-sampler: XGetImage failed\n");
      return 1;
    }
    unsigned long light = 0, same = 0, gold = 0;
    const unsigned long rm = image->red_mask, gm = image->green_mask, bm = image->blue_mask;
    const int rs = __builtin_ctzl(rm), gs = __builtin_ctzl(gm), bs = __builtin_ctzl(bm);
    for (unsigned row = 0; row < height; row++) {
      for (unsigned col = 0; col < width; col++) {
        unsigned long p =
            image->bits_per_pixel == 32
                ? ((const unsigned int *)(image->data + (size_t)row * image->bytes_per_line))[col]
                : XGetPixel(image, (int)col, (int)row);
        unsigned r = (unsigned)((p & rm) >> rs), g = (unsigned)((p & gm) >> gs),
                 b = (unsigned)((p & bm) >> bs);
        if (r >= 160 && g >= 160 && b >= 160) light++;
        if (r == cr && g == cg && b == cb) same++;
        if (near(r, 0xc9) && near(g, 0xa9) && near(b, 0x62)) gold++;
      }
    }
    XDestroyImage(image);
    printf("%lld %lu %lu %lu %lu\n", started, (unsigned long)width * height, light, same, gold);
    fflush(stdout);
    long long left = started + interval - now_ms();
    if (left > 0) {
      struct timespec ts = {left / 1000, (left % 1000) * 1000000};
      nanosleep(&ts, NULL);
    }
  }
  XCloseDisplay(dpy);
  return 0;
}
