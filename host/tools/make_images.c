/* Renders the application icon and the two theme backgrounds (run once; outputs are committed).
 * Build: cc make_images.c $(pkg-config --cflags --libs gdk-pixbuf-2.0) -lm -o make_images
 * Usage: make_images WEB_PUBLIC_DIR HOST_ICONS_DIR */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static double clampd(double v, double lo, double hi) { return v < lo ? lo : v > hi ? hi : v; }
static double mixd(double a, double b, double t) { return a + (b - a) * t; }
/* Hermite smoothstep from 0 below e0 to 1 above e1; e0 must differ from e1 or the division is by
   zero. */
static double smooth(double e0, double e1, double x) {
  double t = clampd((x - e0) / (e1 - e0), 0, 1);
  return t * t * (3 - 2 * t);
}

/* Deterministic integer hash of a lattice point and a seed, relying on unsigned wraparound, so
   every run draws identical images. */
static uint32_t hash2(int x, int y, uint32_t seed) {
  uint32_t h = (uint32_t)x * 374761393u + (uint32_t)y * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return h ^ (h >> 16);
}
/* Keeps the low 24 bits and divides by 2^24, giving a value in [0, 1). */
static double rnd(int x, int y, uint32_t seed) { return (hash2(x, y, seed) & 0xffffff) / 16777216.0; }

/* Blends the four corner values of the surrounding unit square with smoothstep weights; the result
   stays in [0, 1). */
static double value_noise(double x, double y, uint32_t seed) {
  int xi = (int)floor(x), yi = (int)floor(y);
  double fx = x - xi, fy = y - yi;
  double a = rnd(xi, yi, seed), b = rnd(xi + 1, yi, seed), c = rnd(xi, yi + 1, seed), d = rnd(xi + 1, yi + 1, seed);
  double ux = fx * fx * (3 - 2 * fx), uy = fy * fy * (3 - 2 * fy);
  return mixd(mixd(a, b, ux), mixd(c, d, ux), uy);
}
static double fbm(double x, double y, uint32_t seed) {
  double s = 0, amp = 0.5;
  /* Five octaves with amplitudes 0.5, 0.25 … 0.03125, so the sum stays below 0.96875; each octave
     uses its own seed and 2.03 times the previous frequency. */
  for (int i = 0; i < 5; i++) { s += amp * value_noise(x, y, seed + i); x *= 2.03; y *= 2.03; amp *= 0.5; }
  return s;
}

/* Nothing checks bounds, so x and y must lie inside the pixbuf. Channels are rounded and clamped,
   and alpha is written only when a fourth channel exists. */
static void put(GdkPixbuf *pb, int x, int y, double r, double g, double b, double a) {
  int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  guchar *p = gdk_pixbuf_get_pixels(pb) + y * stride + x * n;
  p[0] = (guchar)clampd(r * 255 + 0.5, 0, 255);
  p[1] = (guchar)clampd(g * 255 + 0.5, 0, 255);
  p[2] = (guchar)clampd(b * 255 + 0.5, 0, 255);
  if (n == 4) p[3] = (guchar)clampd(a * 255 + 0.5, 0, 255);
}

/* Cobblestones: jittered-grid Voronoi cells, each a stone with its own shade, dark mortar between. */
static GdkPixbuf *cobblestone(int w, int h) {
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  /* Each 72-pixel cell holds one stone centre, about 26.7 cells across a 1920-pixel width. */
  const double cell = 72.0;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      double px = x / cell, py = y / cell;
      int cx = (int)floor(px), cy = (int)floor(py);
      double d1 = 1e9, d2 = 1e9; int bx = 0, by = 0;
      /* Centres sit between 0.15 and 0.85 of their cell, so the nearest and second-nearest may lie
         in any of the 3x3 neighbouring cells. */
      for (int j = -1; j <= 1; j++)
        for (int i = -1; i <= 1; i++) {
          int gx = cx + i, gy = cy + j;
          double sx = gx + 0.15 + 0.7 * rnd(gx, gy, 11), sy = gy + 0.15 + 0.7 * rnd(gx, gy, 29);
          /* Stretching y distances by 1.15 makes the stones wider than they are tall. */
          double dx = (px - sx) * 1.0, dy = (py - sy) * 1.15;
          double d = sqrt(dx * dx + dy * dy);
          /* Tracks the nearest and second-nearest distances, along with the cell owning the
             nearest, which identifies the stone. */
          if (d < d1) { d2 = d1; d1 = d; bx = gx; by = gy; } else if (d < d2) d2 = d;
        }
      double edge = d2 - d1;
      /* d2 - d1 is zero on the boundary between two stones: below 0.03 is pure mortar and above
         0.11 is pure stone. */
      double stone = smooth(0.03, 0.11, edge);
      double shade = 0.30 + 0.22 * rnd(bx, by, 7);
      double tint = rnd(bx, by, 5) - 0.5;
      double grain = fbm(x / 9.0, y / 9.0, 3) - 0.5;
      /* Brightens the stone centre: 1 at d1 = 0, down to 0.45 once d1 reaches 1/1.4 ≈ 0.71. */
      double dome = 1.0 - 0.55 * clampd(d1 * 1.4, 0, 1);
      double v = shade * (0.75 + 0.35 * dome) + grain * 0.10;
      double mortar = 0.07 + 0.05 * fbm(x / 4.0, y / 4.0, 9);
      double r = mixd(mortar, v * (1.0 + tint * 0.10), stone);
      double g = mixd(mortar, v * (1.0 + tint * 0.04), stone);
      double b = mixd(mortar * 1.05, v * (1.0 - tint * 0.08) * 1.03, stone);
      put(pb, x, y, r, g, b, 1);
    }
  return pb;
}

/* Synthwave: dusk gradient sky with stars, a striped sun, mountains and a perspective grid floor. */
static GdkPixbuf *synthwave(int w, int h) {
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  /* At 1080 rows the horizon falls at y = 669.6, the sun centre at 540, and the radius is 259.2. */
  const double horizon = h * 0.62;
  const double sunx = w * 0.5, suny = horizon - h * 0.12, sunr = h * 0.24;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      double r, g, b;
      if (y < horizon) {
        double t = y / horizon;
        r = mixd(0.05, 0.55, t * t); g = mixd(0.02, 0.10, t); b = mixd(0.16, 0.42, t);
        /* Roughly 0.07% of pixels in the upper 70% of the sky become grey stars. */
        if (rnd(x, y, 41) > 0.9993 && t < 0.7) { double s = 0.6 + 0.4 * rnd(x, y, 42); r = g = b = s; }
        double dx = x - sunx, dy = y - suny, d = sqrt(dx * dx + dy * dy);
        if (d < sunr) {
          /* st runs from 0 at the sun's top to 1 at its bottom. */
          double st = (y - (suny - sunr)) / (2 * sunr);
          double band = fmod((horizon - y) / (h * 0.012), 3.2);
          /* Gaps begin below 45% of the disc and grow downwards within each 3.2-unit period: at st
             = 0.7 a band under 0.8 is cut, and at st = 1 a band under 1.76. */
          int cut = st > 0.45 && band < (st - 0.45) * 3.2;
          if (!cut) { r = 1.0; g = mixd(0.85, 0.20, st); b = mixd(0.30, 0.55, st); }
        } else {
          double glow = exp(-(d - sunr) / (h * 0.06)) * 0.35;
          r += glow; g += glow * 0.25; b += glow * 0.5;
        }
        /* The ridge sits between 5% and about 11.8% of the height above the horizon. It overwrites
           sky and sun, so the mountains stand in front of the sun. */
        double ridge = horizon - h * (0.05 + 0.07 * fbm(x / 160.0, 0.5, 17));
        if (y > ridge) { double k = (y - ridge) / (horizon - ridge); r = 0.10 + 0.12 * k; g = 0.02; b = 0.18 + 0.1 * k; }
      } else {
        double depth = (y - horizon) / (h - horizon);
        /* The +0.02 avoids dividing by zero at the horizon, where z = 50; near the bottom z is
           close to 1. */
        double z = 1.0 / (depth + 0.02);
        double gx = (x - w * 0.5) / (w * 0.5) * z * 6.0;
        double gz = z * 4.0;
        /* The distance to the nearest whole grid coordinate, from 0 on a line to 0.5 midway
           between lines. */
        double lx = fabs(gx - round(gx)), lz = fabs(gz - round(gz));
        double width = 0.02 * z + 0.02;
        double line = fmax(1 - smooth(0, width, lx), 1 - smooth(0, width * 2.5, lz));
        r = 0.06 + 0.05 * depth; g = 0.01; b = 0.12 + 0.08 * depth;
        /* Lines fade in over the first third of the floor and are fully bright from depth 1/3
           onward. */
        double fade = clampd(depth * 3.0, 0, 1);
        r = mixd(r, 1.0, line * fade); g = mixd(g, 0.15, line * fade); b = mixd(b, 0.85, line * fade);
        /* The horizon haze adds 0.4 there and falls to almost nothing at the bottom. */
        double haze = exp(-depth * 10.0) * 0.4;
        r += haze; g += haze * 0.2; b += haze * 0.5;
      }
      put(pb, x, y, r, g, b, 1);
    }
  return pb;
}

/* Icon: a rounded square with a violet-to-teal gradient and a white "H" of two posts and a half bar. */
static GdkPixbuf *icon(int s) {
  GdkPixbuf *pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, s, s);
  /* 4x4 samples per pixel give antialiased edges, with 16 tests each. */
  const int ss = 4;
  for (int y = 0; y < s; y++)
    for (int x = 0; x < s; x++) {
      double cov = 0, mark = 0;
      for (int j = 0; j < ss; j++)
        for (int i = 0; i < ss; i++) {
          double u = (x + (i + 0.5) / ss) / s, v = (y + (j + 0.5) / ss) / s;
          /* Rounded-square distance test with corner radius 0.22: qx and qy measure how far the
             sample lies beyond the inner rectangle. */
          double rad = 0.22, qx = fabs(u - 0.5) - (0.5 - rad), qy = fabs(v - 0.5) - (0.5 - rad);
          double out = sqrt(fmax(qx, 0) * fmax(qx, 0) + fmax(qy, 0) * fmax(qy, 0));
          if (out <= rad) {
            cov += 1;
            int post = (u > 0.27 && u < 0.39) || (u > 0.61 && u < 0.73);
            int inpost = post && v > 0.24 && v < 0.76;
            int bar = u >= 0.39 && u <= 0.61 && v > 0.45 && v < 0.56;
            if (inpost || bar) mark += 1;
          }
        }
      cov /= ss * ss; mark /= ss * ss;
      double t = (x + y) / (2.0 * s);
      double r = mixd(0.42, 0.10, t), g = mixd(0.25, 0.62, t), b = mixd(0.86, 0.70, t);
      /* Dividing by coverage keeps the mark fully white on edge pixels, since alpha already
         carries the coverage: cov 0.5 with mark 0.5 gives m = 1. */
      double m = cov > 0 ? mark / cov : 0;
      put(pb, x, y, mixd(r, 1, m), mixd(g, 1, m), mixd(b, 1, m), cov);
    }
  return pb;
}

/* Writes dir/name with a single option pair, and exits with status 1 on any save error. */
static void save(GdkPixbuf *pb, const char *dir, const char *name, const char *type, const char *k, const char *v) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  GError *err = NULL;
  if (!gdk_pixbuf_save(pb, path, type, &err, k, v, NULL)) {
    fprintf(stderr, "%s: %s\n", path, err->message);
    exit(1);
  }
}

/* Reads back the 128 and 256 PNGs already written to dir, so it must run after they are saved. The
   total is the 8-byte header plus 8 + len for each chunk. */
static void write_icns(const char *dir) {
  /* Apple icon file: "icns" header, then "ic07" (128 px PNG) and "ic08" (256 px PNG) chunks. */
  const char *types[] = {"ic07", "ic08"};
  const char *files[] = {"128x128.png", "256x256.png"};
  gchar *data[2]; gsize len[2]; uint32_t total = 8;
  for (int i = 0; i < 2; i++) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", dir, files[i]);
    if (!g_file_get_contents(path, &data[i], &len[i], NULL)) exit(1);
    total += 8 + (uint32_t)len[i];
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/icon.icns", dir);
  FILE *f = fopen(path, "wb");
  unsigned char be[4];
/* Writes v as four big-endian bytes. */
#define BE32(v) (be[0] = (v) >> 24, be[1] = (v) >> 16, be[2] = (v) >> 8, be[3] = (v), fwrite(be, 1, 4, f))
  fwrite("icns", 1, 4, f); BE32(total);
  /* Each chunk's length counts its own 8-byte type and length header. */
  for (int i = 0; i < 2; i++) { fwrite(types[i], 1, 4, f); BE32((uint32_t)(8 + len[i])); fwrite(data[i], 1, len[i], f); g_free(data[i]); }
  fclose(f);
}

int main(int argc, char **argv) {
  /* Any argument count other than two directories exits with status 2. */
  if (argc != 3) { fprintf(stderr, "usage: %s WEB_PUBLIC_DIR HOST_ICONS_DIR\n", argv[0]); return 2; }
  const char *web = argv[1], *icons = argv[2];
  char dir[4096];
  snprintf(dir, sizeof dir, "%s/backgrounds", web);
  g_mkdir_with_parents(dir, 0755);
  GdkPixbuf *c = cobblestone(1920, 1080); save(c, dir, "cobblestone.jpg", "jpeg", "quality", "82");
  GdkPixbuf *sw = synthwave(1920, 1080); save(sw, dir, "synthwave-background.png", "png", "compression", "9");
  const int sizes[] = {32, 128, 256};
  for (int i = 0; i < 3; i++) {
    GdkPixbuf *ic = icon(sizes[i]);
    char name[32]; snprintf(name, sizeof name, "%dx%d.png", sizes[i], sizes[i]);
    save(ic, icons, name, "png", "compression", "9");
    /* The 128-pixel icon also becomes the .ico file, and the 256-pixel one the web icon. */
    if (sizes[i] == 128) save(ic, icons, "icon.ico", "ico", "depth", "32");
    if (sizes[i] == 256) save(ic, web, "icon.png", "png", "compression", "9");
  }
  GdkPixbuf *fav = icon(48); save(fav, web, "favicon.ico", "ico", "depth", "32");
  /* Runs last, because it reads the PNGs saved in the loop above. */
  write_icns(icons);
  return 0;
}
