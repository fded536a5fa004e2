// The tray: a StatusNotifierItem through ayatana-appindicator with the six items of the menu.
// The two "separators" are disabled items whose text is a hyphen.
#include <libayatana-appindicator/app-indicator.h>

#include "app/desktop/gtk_bits.h"
#include "app/desktop/shell.h"

namespace veltra::app::desktop {

namespace {

struct MenuItem {
  const char* id;
  const char* text;
  bool enabled;
};
constexpr MenuItem kItems[] = {
    {"show", "Show Veltra", true}, {"new_chat", "New Conversation", true},
    {"sep1", "-", false},          {"settings", "Settings", true},
    {"sep2", "-", false},          {"quit", "Quit Veltra", true},
};

void onActivate(GtkMenuItem* item, gpointer data) {
  auto* actions = static_cast<TrayActions*>(data);
  std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "veltra-id"));
  if (id == "show")
    actions->show();
  else if (id == "new_chat")
    actions->newChat();
  else if (id == "settings")
    actions->settings();
  else if (id == "quit")
    actions->quit();
}

}  // namespace

bool buildTray(const TrayActions& actions, std::string& error) {
  std::string icon = appIconFile();
  if (icon.empty()) {
    error = "the tray icon could not be written";
    return false;
  }
  AppIndicator* indicator =
      app_indicator_new("com.veltra.app", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    error = "the tray indicator could not be created";
    return false;
  }
  // Lives as long as the tray, which is the whole run.
  auto* owned = new TrayActions(actions);
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* showItem = nullptr;
  for (auto& m : kItems) {
    GtkWidget* item = gtk_menu_item_new_with_label(m.text);
    g_object_set_data(G_OBJECT(item), "veltra-id", const_cast<char*>(m.id));
    gtk_widget_set_sensitive(item, m.enabled);
    g_signal_connect(item, "activate", G_CALLBACK(onActivate), owned);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    if (std::string_view(m.id) == "show") showItem = item;
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Tray hosts show the title as the tooltip.
  app_indicator_set_title(indicator, kTrayTooltip);
  // The activation a tray host offers besides the menu (a middle click) shows the window.
  app_indicator_set_secondary_activate_target(indicator, showItem);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

}  // namespace veltra::app::desktop
