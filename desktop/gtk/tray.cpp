#include "desktop/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <vector>

#include "desktop/core/app_context.h"
#include "desktop/core/tray_menu.h"
#include "internal/base/files.h"

namespace orv::desktop::gtk {

namespace {

// The status item's label, set on the main thread.
struct Relabel {
  GtkWidget* item;  // a reference of its own
  std::string text;
};

gboolean ApplyRelabel(gpointer data) {
  std::unique_ptr<Relabel> r(static_cast<Relabel*>(data));
  gtk_menu_item_set_label(GTK_MENU_ITEM(r->item), r->text.c_str());
  g_object_unref(r->item);
  return G_SOURCE_REMOVE;
}

// The embedded icon written where the tray host can read it: a private
// folder under the user's runtime folder. Empty when there is none.
std::string IconFolder() {
  const EmbeddedAsset* icon = find_asset(embedded_assets(), "/favicon.svg");
  const char* runtime = g_get_user_runtime_dir();
  if (icon == nullptr || runtime == nullptr || *runtime == '\0') return "";
  const std::string dir = std::string(runtime) + "/" + std::string(kPackageName) + "-icons";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "";
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return "";
  ::chmod(dir.c_str(), 0700);
  if (!base::Write0600(dir + "/orv-farwatch.svg", icon->bytes())) return "";
  return dir;
}

}  // namespace

struct Tray::Item {
  std::vector<std::string> ids;  // owned ids the signal handlers point into
};

Tray::~Tray() {
  // The status line goes with the menu: later relabels do nothing.
  if (controller_ != nullptr) controller_->set_item({});
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) g_object_unref(menu_);
  delete items_;
}

base::Result<> Tray::Setup(AppServerMode first, TrayController& controller,
                           std::function<void(std::string_view id)> on_item) {
  if (indicator_ != nullptr) return {};
  // The indicator speaks to the panel over the session bus. Without one
  // there is no panel to show it, and the indicator library reads freed
  // memory when it cannot reach the bus: no item is built then.
  {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
      std::string why = err != nullptr && err->message != nullptr ? err->message : "unknown error";
      if (err != nullptr) g_error_free(err);
      return base::FailText("failed to build tray icon: no session bus: " + why);
    }
    g_object_unref(bus);
  }
  on_item_ = std::move(on_item);
  auto items = std::make_unique<Item>();
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  GtkWidget* status = nullptr;
  GtkWidget* show_hide = nullptr;
  const auto model = tray_menu_model(first);
  items->ids.reserve(model.size());
  for (const TrayMenuEntry& e : model) {
    GtkWidget* w = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    if (w == nullptr) {
      g_object_unref(menu);
      return base::FailText(e.separator ? "failed to build tray separator: no widget"
                                        : "failed to build tray menu item " + e.id + ": no widget");
    }
    gtk_widget_set_sensitive(w, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    if (e.separator) continue;
    items->ids.push_back(e.id);
    if (e.id == kTrayStatus) status = w;
    if (e.id == kTrayShowHide) show_hide = w;
    if (!e.enabled) continue;
    using Target = std::pair<Tray*, const std::string*>;
    g_signal_connect_data(
        w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* target = static_cast<Target*>(data);
          if (target->first->on_item_) target->first->on_item_(*target->second);
        }),
        new Target(this, &items->ids.back()), +[](gpointer data, GClosure*) { delete static_cast<Target*>(data); },
        GConnectFlags(0));
  }
  gtk_widget_show_all(menu);

  const std::string icons = IconFolder();
  AppIndicator* indicator =
      icons.empty()
          ? app_indicator_new(kTrayId.data(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
          : app_indicator_new_with_path(kTrayId.data(), "orv-farwatch", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                        icons.c_str());
  if (indicator == nullptr) {
    g_object_unref(menu);
    return base::FailText("failed to build tray icon: no indicator");
  }
  app_indicator_set_title(indicator, kTrayTooltip.data());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (show_hide != nullptr) app_indicator_set_secondary_activate_target(indicator, show_hide);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer data) {
                     static_cast<Tray*>(data)->connected_ = connected != FALSE;
                   }),
                   this);

  // The status line, relabelled from whatever thread a mode change ends on.
  if (status != nullptr) {
    controller_ = &controller;
    controller.set_item([status](const std::string& text) {
      g_main_context_invoke(nullptr, ApplyRelabel, new Relabel{GTK_WIDGET(g_object_ref(status)), text});
    });
  }
  indicator_ = indicator;
  menu_ = menu;
  items_ = items.release();
  return {};
}

}  // namespace orv::desktop::gtk
