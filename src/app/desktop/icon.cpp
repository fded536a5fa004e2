// The application icon: drawn with cairo, so the program carries it without a file.
#include <glib/gstdio.h>

#include <cmath>

#include "app/desktop/gtk_bits.h"

namespace veltra::app::desktop {

// Draws into an ARGB32 cairo surface of size by size and copies it into a new pixbuf that the
// caller must unref, as both callers shown do. The corner radius is 22% of the side, so at 128
// pixels each corner is an arc of radius about 28.
GdkPixbuf* appIcon(int size) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surface);
  double s = size, r = s * 0.22;
  // Rounded square in the accent colour.
  cairo_new_sub_path(cr);
  // The four arcs run clockwise from the top-right corner; cairo joins each arc's start to the
  // previous arc's end with a straight line, and those lines form the square's sides.
  cairo_arc(cr, s - r, r, r, -M_PI / 2, 0);
  cairo_arc(cr, s - r, s - r, r, 0, M_PI / 2);
  cairo_arc(cr, r, s - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, r, r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
  // The gradient runs along the diagonal from the top-left corner to the bottom-right one.
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, s, s);
  cairo_pattern_add_color_stop_rgb(grad, 0, 0.36, 0.42, 0.98);
  cairo_pattern_add_color_stop_rgb(grad, 1, 0.49, 0.30, 0.90);
  cairo_set_source(cr, grad);
  cairo_fill(cr);
  cairo_pattern_destroy(grad);
  // A white "V".
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, s * 0.12);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_move_to(cr, s * 0.28, s * 0.30);
  cairo_line_to(cr, s * 0.50, s * 0.72);
  cairo_line_to(cr, s * 0.72, s * 0.30);
  cairo_stroke(cr);
  cairo_destroy(cr);
  GdkPixbuf* pix = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pix;
}

std::string appIconFile() {
  // Renders a 64-pixel icon and saves it as a PNG on each call. The path is returned only when the
  // save succeeds; the empty string makes buildTray give up.
  gchar* dir = g_build_filename(g_get_user_cache_dir(), "com.veltra.app", nullptr);
  g_mkdir_with_parents(dir, 0700);
  gchar* file = g_build_filename(dir, "veltra-tray.png", nullptr);
  GdkPixbuf* pix = appIcon(64);
  std::string out;
  if (gdk_pixbuf_save(pix, file, "png", nullptr, nullptr)) out = file;
  g_object_unref(pix);
  g_free(file);
  g_free(dir);
  return out;
}

}  // namespace veltra::app::desktop
