#pragma once
// Light or dark, as the desktop's appearance setting says: the settings portal's "color-scheme"
// in the namespace "org.freedesktop.appearance", where 1 asks for dark and 2 for light. No
// preference (0), no value, any other value and no portal at all mean light.
//
// The desktop backend reads the setting from org.freedesktop.portal.Settings on the session bus
// and follows its SettingChanged signal, on a thread of its own with its own GLib main context.
// Only signals sent by the portal's current owner count. A portal that starts later is read
// when it appears; one that goes away leaves the scheme light. Changes reach the owner on its
// main loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/dispatch.h"

namespace pindrel::platform {

enum class ColorScheme { light, dark };

// The scheme for the portal's value, or for none when it has no value or no portal answers.
ColorScheme colorSchemeFromPortal(std::optional<std::uint32_t> value);

class Appearance {
 public:
  virtual ~Appearance() = default;
  // Main thread.
  virtual ColorScheme scheme() const = 0;
  // Main thread: told each change, once scheme() gives the new value. Never told the first one.
  std::function<void(ColorScheme)> onChange;
};

class PortalAppearance final : public Appearance {
 public:
  // How long the first reading, and each later one, may take.
  static constexpr auto kReadTimeout = std::chrono::seconds(2);

  // Main thread. Returns once the setting is read (light when that fails or takes longer than
  // kReadTimeout), then follows it; onChange runs on `loop`.
  explicit PortalAppearance(MainLoop& loop);
  ~PortalAppearance() override;
  PortalAppearance(const PortalAppearance&) = delete;
  PortalAppearance& operator=(const PortalAppearance&) = delete;

  ColorScheme scheme() const override { return scheme_; }

  struct Watch;  // shared with the bus thread

 private:
  ColorScheme scheme_ = ColorScheme::light;
  std::shared_ptr<Watch> watch_;
};

// For tests: the scheme as the test sets it.
class SimulatedAppearance final : public Appearance {
 public:
  explicit SimulatedAppearance(ColorScheme scheme = ColorScheme::light) : scheme_(scheme) {}
  ColorScheme scheme() const override { return scheme_; }
  // Main thread. As the desktop's setting changing: onChange runs at once when the scheme differs.
  void set(ColorScheme scheme) {
    if (scheme == scheme_) return;
    scheme_ = scheme;
    if (onChange) onChange(scheme_);
  }

 private:
  ColorScheme scheme_;
};

}  // namespace pindrel::platform
