// File drag and drop from the desktop into the `main` window, turned into the bridge's events:
// one veltra-drag-enter (with the paths), veltra-drag-over while the pointer moves, then either
// veltra-drag-drop (the same paths) or veltra-drag-leave (null).
//
// GTK reports a leave just before every drop, so a leave is only sent from an idle callback when
// no drop followed it. Drags that carry no files (text, links inside the page) are left to the
// web view.
#include <nlohmann/json.hpp>

#include <vector>

#include "app/desktop/gtk_bits.h"

namespace veltra::app::desktop {

namespace {

struct DropState {
  bridge::EventHub* events = nullptr;
  bool active = false;        // a file drag is over the view
  bool enterPending = false;  // its paths were asked for, enter not sent yet
  bool dropping = false;
  guint leaveSource = 0;
  double x = 0, y = 0;
  GdkDragContext* context = nullptr;
};

GdkAtom uriListAtom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool carriesFiles(GdkDragContext* ctx) {
  for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uriListAtom()) return true;
  return false;
}

base::Json position(GtkWidget* w, int x, int y) {
  double scale = gtk_widget_get_scale_factor(w);
  return {{"x", x * scale}, {"y", y * scale}};
}

base::Json pathsOf(GtkSelectionData* data) {
  base::Json paths = base::Json::array();
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path) paths.push_back(std::string(path));
    g_free(path);
  }
  g_strfreev(uris);
  return paths;
}

void reset(DropState* s) {
  s->active = s->enterPending = s->dropping = false;
  s->context = nullptr;
}

gboolean onMotion(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carriesFiles(ctx)) return FALSE;
  if (s->leaveSource) {  // back over the view before the leave went out: the same drag goes on
    g_source_remove(s->leaveSource);
    s->leaveSource = 0;
  }
  s->x = x;
  s->y = y;
  if (!s->active || s->context != ctx) {
    s->active = true;
    s->enterPending = true;
    s->dropping = false;
    s->context = ctx;
    gtk_drag_get_data(w, ctx, uriListAtom(), time);
  } else if (!s->enterPending) {
    s->events->emit("veltra-drag-over", base::Json{{"position", position(w, x, y)}},
                    bridge::Role::Main);
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

gboolean sendLeave(gpointer data) {
  auto* s = static_cast<DropState*>(data);
  s->leaveSource = 0;
  if (s->active && !s->dropping) {
    s->events->emit("veltra-drag-leave", nullptr, bridge::Role::Main);
    reset(s);
  }
  return G_SOURCE_REMOVE;
}

void onLeave(GtkWidget* w, GdkDragContext* ctx, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->active || s->context != ctx) return;
  g_signal_stop_emission_by_name(w, "drag-leave");
  if (!s->leaveSource) s->leaveSource = g_idle_add(sendLeave, s);
}

gboolean onDrop(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!carriesFiles(ctx)) return FALSE;
  s->active = true;
  s->dropping = true;
  s->context = ctx;
  s->x = x;
  s->y = y;
  gtk_drag_get_data(w, ctx, uriListAtom(), time);
  return TRUE;
}

void onData(GtkWidget* w, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
            gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->active || s->context != ctx) return;
  g_signal_stop_emission_by_name(w, "drag-data-received");
  base::Json pos = position(w, static_cast<int>(s->x), static_cast<int>(s->y));
  if (s->dropping) {
    s->events->emit("veltra-drag-drop", base::Json{{"paths", pathsOf(sel)}, {"position", pos}},
                    bridge::Role::Main);
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    reset(s);
  } else if (s->enterPending) {
    s->enterPending = false;
    s->events->emit("veltra-drag-enter", base::Json{{"paths", pathsOf(sel)}, {"position", pos}},
                    bridge::Role::Main);
  }
}

}  // namespace

void attachFileDrops(GtkWidget* view, bridge::EventHub& events) {
  auto* s = new DropState();  // lives as long as the window, which is the whole run
  s->events = &events;
  g_signal_connect(view, "drag-motion", G_CALLBACK(onMotion), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(onLeave), s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(onDrop), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onData), s);
}

}  // namespace veltra::app::desktop
