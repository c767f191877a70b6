#include "platform/desktop/appearance.h"

#include <condition_variable>
#include <string>
#include <thread>

#include "platform/desktop/session_bus.h"
#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

namespace pindrel::platform {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Takes ownership of `value`. Older portals wrap the value in one more variant.
std::optional<std::uint32_t> portalNumber(GVariant* value) {
  while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    g_variant_unref(value);
    value = inner;
  }
  if (!value) return std::nullopt;
  std::optional<std::uint32_t> number;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) {
    number = g_variant_get_uint32(value);
  } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32) && g_variant_get_int32(value) >= 0) {
    number = static_cast<std::uint32_t>(g_variant_get_int32(value));
  }
  g_variant_unref(value);
  return number;
}

}  // namespace

ColorScheme colorSchemeFromPortal(std::optional<std::uint32_t> value) {
  return value == 1u ? ColorScheme::dark : ColorScheme::light;
}

struct PortalAppearance::Watch {
  MainLoop& loop;
  GMainContext* context = g_main_context_new();
  GMainLoop* glibLoop = g_main_loop_new(context, FALSE);
  std::thread thread;

  // Bus thread only.
  GDBusConnection* bus = nullptr;
  std::string owner;  // the portal's unique name while it runs

  Mutex mutex;
  std::condition_variable firstRead;
  bool read GUARDED_BY(mutex) = false;   // a reading is done
  bool taken GUARDED_BY(mutex) = false;  // the constructor has taken its scheme
  ColorScheme latest GUARDED_BY(mutex) = ColorScheme::light;
  ColorScheme reported GUARDED_BY(mutex) = ColorScheme::light;  // the last one sent to the main loop

  // Main thread only: the appearance this watch reports to, until it goes.
  PortalAppearance* appearance = nullptr;

  explicit Watch(MainLoop& mainLoop) : loop(mainLoop) {}
  ~Watch() {
    g_main_loop_unref(glibLoop);
    g_main_context_unref(context);
  }

  // Bus thread. Before the constructor has taken its scheme a reading only wakes it; after, a
  // change goes to the main loop.
  void found(ColorScheme scheme, const std::shared_ptr<Watch>& self) {
    {
      MutexLock lock(mutex);
      read = true;
      latest = scheme;
      if (!taken) {
        firstRead.notify_all();
        return;
      }
      if (scheme == reported) return;
      reported = scheme;
    }
    loop.post([weak = std::weak_ptr<Watch>(self), scheme] {
      const auto watch = weak.lock();
      if (!watch || !watch->appearance || watch->appearance->scheme_ == scheme) return;
      watch->appearance->scheme_ = scheme;
      if (watch->appearance->onChange) watch->appearance->onChange(scheme);
    });
  }

  // Bus thread: the portal's value now, asked with ReadOne, or with Read on portals that lack it.
  std::optional<std::uint32_t> readSetting() {
    for (const char* method : {"ReadOne", "Read"}) {
      GErrorText failure;
      GVariant* reply = g_dbus_connection_call_sync(
          bus, owner.c_str(), kPath, kSettings, method, g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
          G_DBUS_CALL_FLAGS_NO_AUTO_START,
          static_cast<gint>(std::chrono::milliseconds(kReadTimeout).count()), nullptr, &failure.error);
      if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        g_variant_unref(reply);
        return portalNumber(value);
      }
      if (!g_error_matches(failure.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        // The portal has no such setting (its NotFound), or did not answer: no preference.
        return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

namespace {

using Watch = PortalAppearance::Watch;
using SharedWatch = std::shared_ptr<Watch>;

void portalAppeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  const SharedWatch& watch = *static_cast<SharedWatch*>(data);
  watch->owner = owner;
  watch->found(colorSchemeFromPortal(watch->readSetting()), watch);
}

void portalVanished(GDBusConnection*, const gchar*, gpointer data) {
  const SharedWatch& watch = *static_cast<SharedWatch*>(data);
  watch->owner.clear();
  watch->found(ColorScheme::light, watch);
}

void settingChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                    GVariant* parameters, gpointer data) {
  const SharedWatch& watch = *static_cast<SharedWatch*>(data);
  // Anyone on the bus can send a signal of this name: only the portal's own count.
  if (watch->owner.empty() || !sender || watch->owner != sender) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::string(ns) != kNamespace || std::string(key) != kKey) {
    g_variant_unref(value);
    return;
  }
  watch->found(colorSchemeFromPortal(portalNumber(value)), watch);
}

// The bus thread: connects, follows the portal's name and its signal, and runs until told to
// quit. `watch` stays alive for the thread's whole run.
void follow(SharedWatch* watch) {
  Watch& w = **watch;
  g_main_context_push_thread_default(w.context);
  GErrorText failure;
  w.bus = connectSessionBus(failure);
  if (!w.bus) {
    report("Appearance: no session bus (" + failure.text() + "), light");
    w.found(ColorScheme::light, *watch);
    g_main_context_pop_thread_default(w.context);
    return;
  }
  const guint subscription = g_dbus_connection_signal_subscribe(
      w.bus, nullptr, kSettings, "SettingChanged", kPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE, settingChanged, watch,
      nullptr);
  const guint name = g_bus_watch_name_on_connection(w.bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START,
                                                    portalAppeared, portalVanished, watch, nullptr);
  g_main_loop_run(w.glibLoop);
  g_bus_unwatch_name(name);
  g_dbus_connection_signal_unsubscribe(w.bus, subscription);
  g_dbus_connection_close_sync(w.bus, nullptr, nullptr);
  g_object_unref(w.bus);
  w.bus = nullptr;
  // Run what the unsubscribing left queued, so that nothing refers to the watch afterwards.
  while (g_main_context_iteration(w.context, FALSE)) {
  }
  g_main_context_pop_thread_default(w.context);
}

gboolean quitLoop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

}  // namespace

PortalAppearance::PortalAppearance(MainLoop& loop) : watch_(std::make_shared<Watch>(loop)) {
  watch_->appearance = this;
  watch_->thread = std::thread([watch = watch_]() mutable {
    nameThisThread("appearance");
    follow(&watch);
  });
  UniqueMutexLock lock(watch_->mutex);
  // A portal that does not answer in time leaves the scheme light until it does.
  watch_->firstRead.wait_for(lock.native(), kReadTimeout + std::chrono::milliseconds(500),
                             [&]() NO_THREAD_SAFETY_ANALYSIS { return watch_->read; });
  watch_->taken = true;
  watch_->reported = watch_->latest;
  scheme_ = watch_->latest;
}

PortalAppearance::~PortalAppearance() {
  watch_->appearance = nullptr;
  // Queued on the thread's own context: a quit asked before the loop runs is not lost.
  g_main_context_invoke(watch_->context, quitLoop, watch_->glibLoop);
  watch_->thread.join();
}

}  // namespace pindrel::platform
