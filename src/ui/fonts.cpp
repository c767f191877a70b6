/*
 * Builds the text and icon fonts and translates the screens' symbol names into icon text. An icon
 * is drawn as ordinary text: symbolGlyph() gives the ligature's letters, and the font from
 * symbolFont() joins them into one picture. Both steps are needed, since in another font the
 * letters would show as a word.
 */
#include "ui/fonts.h"

#include <array>
#include <utility>

namespace pindrel::ui {
namespace {

// Both views point at string literals, so they stay valid for the whole run. The two columns are
// separate vocabularies: the symbol "mic" draws "mic_none", while "mic.fill" draws the ligature
// "mic".
struct SymbolEntry {
  std::string_view symbol;
  std::string_view ligature;
};

// The screens' symbol names and the Material glyph closest in meaning to each.
constexpr std::array kSymbols{
    SymbolEntry{"ellipsis", "more_horiz"},
    SymbolEntry{"minus", "remove"},
    SymbolEntry{"checkmark", "check"},
    SymbolEntry{"checkmark.circle", "check_circle"},
    SymbolEntry{"checkmark.icloud", "cloud_done"},
    SymbolEntry{"arrow.clockwise.icloud", "cloud_sync"},
    SymbolEntry{"arrow.up.forward.square", "open_in_new"},
    SymbolEntry{"chevron.down", "expand_more"},
    SymbolEntry{"exclamationmark.triangle.fill", "warning"},
    SymbolEntry{"externaldrive.fill.badge.exclamationmark", "sd_card_alert"},
    SymbolEntry{"folder.badge.plus", "create_new_folder"},
    SymbolEntry{"menubar.dock.rectangle", "web_asset"},
    SymbolEntry{"macwindow", "desktop_windows"},
    SymbolEntry{"mic", "mic_none"},
    SymbolEntry{"mic.fill", "mic"},
    SymbolEntry{"mic.slash", "mic_off"},
    SymbolEntry{"mic.slash.fill", "mic_off"},
    SymbolEntry{"pause.fill", "pause"},
    SymbolEntry{"play.fill", "play_arrow"},
    SymbolEntry{"stop.fill", "stop"},
    SymbolEntry{"record.circle", "radio_button_checked"},
    SymbolEntry{"person.crop.circle.badge.exclamationmark", "no_accounts"},
    SymbolEntry{"phone.down.fill", "call_end"},
    SymbolEntry{"speaker.slash.fill", "volume_off"},
    SymbolEntry{"speaker.wave.2", "volume_up"},
    SymbolEntry{"speaker.wave.2.fill", "volume_up"},
    SymbolEntry{"video.fill", "videocam"},
    SymbolEntry{"video.slash.fill", "videocam_off"},
    SymbolEntry{"wand.and.sparkles", "auto_fix_high"},
    SymbolEntry{"wifi.slash", "wifi_off"},
    SymbolEntry{"arrow.down.circle", "download"},
    SymbolEntry{"xmark", "close"},
    SymbolEntry{"chevron.right", "chevron_right"},
};

}  // namespace

QFont textFont(double pixels, QFont::Weight weight) {
  QFont font(QStringLiteral("Inter"));
  // Qt takes whole pixels here, so the size is rounded to the nearest: 12.4 gives 12 and 12.5
  // gives 13. Sizes are expected to be positive, and one below 0.5 would become 0.
  font.setPixelSize(static_cast<int>(pixels + 0.5));
  font.setWeight(weight);
  font.setStyleStrategy(QFont::PreferAntialias);
  return font;
}

QFont symbolFont(double pixels) {
  QFont font(QStringLiteral("Material Icons"));
  font.setPixelSize(static_cast<int>(pixels + 0.5));
  return font;
}

QString symbolGlyph(std::string_view symbol) {
  for (const auto& entry : kSymbols) {
    // The search is linear and exact, case included. Symbols may share a ligature, as "mic.slash"
    // and "mic.slash.fill" do.
    if (entry.symbol == symbol) return QString::fromLatin1(entry.ligature.data(), qsizetype(entry.ligature.size()));
  }
  return {};
}

// Keeps the table's order; the views outlast the returned vector.
std::vector<std::string_view> knownSymbols() {
  std::vector<std::string_view> names;
  for (const auto& entry : kSymbols) names.push_back(entry.symbol);
  return names;
}

}  // namespace pindrel::ui
