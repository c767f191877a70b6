#pragma once
// A GDBus connection of its own to the session bus that the environment names now (the shared
// one GIO keeps would stay on the bus of its first use), and GError's message as a text.
//
// Any thread.

#include <gio/gio.h>

#include <string>

namespace pindrel::platform {

struct GErrorText {
  GError* error = nullptr;
  GErrorText() = default;
  GErrorText(const GErrorText&) = delete;
  GErrorText& operator=(const GErrorText&) = delete;
  ~GErrorText() {
    if (error) g_error_free(error);
  }
  std::string text() const { return error ? error->message : "unknown error"; }
};

// A new connection, or null with the reason in `failure`. Close and unref it when done.
GDBusConnection* connectSessionBus(GErrorText& failure);

}  // namespace pindrel::platform
