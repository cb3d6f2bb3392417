/* Draws the application icons (icons/teskaron-{32,128,256}.png) with cairo.
 * The PNGs are committed; run this again only to change the drawing:
 *   cc icons/make_icons.c -o /tmp/make_icons $(pkg-config --cflags --libs cairo) -lm
 *   /tmp/make_icons icons
 */
#include <cairo.h>
#include <math.h>
#include <stdio.h>

static void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

static int draw(const char* dir, int size) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  double u = size / 256.0;
  /* A rounded square with a deep blue to teal gradient. */
  cairo_pattern_t* g = cairo_pattern_create_linear(0, 0, size, size);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.10, 0.20, 0.55);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.05, 0.60, 0.62);
  rounded(cr, 8 * u, 8 * u, 240 * u, 240 * u, 52 * u);
  cairo_set_source(cr, g);
  cairo_fill(cr);
  cairo_pattern_destroy(g);
  /* A white "T" whose stem ends in a node: the shared memory the agents meet at. */
  cairo_set_source_rgb(cr, 1, 1, 1);
  rounded(cr, 58 * u, 62 * u, 140 * u, 34 * u, 17 * u);
  cairo_fill(cr);
  rounded(cr, 111 * u, 62 * u, 34 * u, 118 * u, 17 * u);
  cairo_fill(cr);
  cairo_arc(cr, 128 * u, 190 * u, 26 * u, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.05, 0.60, 0.62);
  cairo_arc(cr, 128 * u, 190 * u, 11 * u, 0, 2 * M_PI);
  cairo_fill(cr);
  char path[512];
  snprintf(path, sizeof path, "%s/teskaron-%d.png", dir, size);
  int rc = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS ? 0 : 1;
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return rc;
}

int main(int argc, char** argv) {
  const char* dir = argc > 1 ? argv[1] : ".";
  return draw(dir, 32) | draw(dir, 128) | draw(dir, 256);
}
