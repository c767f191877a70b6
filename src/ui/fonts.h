#pragma once
// The panel's type: Inter at pixel sizes ("points" are logical pixels) with its real weights,
// and symbols from the Material icon font, named by the symbol names the screens use and mapped
// once, here, onto the font's ligatures.
//
// Main thread only (QFont).

#include <QFont>
#include <QString>
#include <string_view>
#include <vector>

namespace pindrel::ui {

// Inter at `pixels` in `weight` (QFont::Normal, Medium, DemiBold for semibold).
QFont textFont(double pixels, QFont::Weight weight = QFont::Normal);

// The Material icon font at `pixels`; a symbol drawn in it shows one glyph.
QFont symbolFont(double pixels);

// The ligature that draws `symbol` in symbolFont(), or an empty text for a name not in the table.
QString symbolGlyph(std::string_view symbol);

// Every symbol name the table knows, for the test that each draws as one glyph.
std::vector<std::string_view> knownSymbols();

}  // namespace pindrel::ui
