#pragma once
// The one Qt application object of a test process, made on first use. Without a display (unit
// tests) it uses Qt's offscreen platform; with $DISPLAY set before the first use, the X server.

#include <QApplication>
#include <chrono>
#include <functional>

namespace pindrel::testing {

QApplication& qtApp();

// Runs Qt's event loop until `done` answers true or `limit` has passed; returns `done()`.
bool spinUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs Qt's event loop for `span`.
void spinFor(std::chrono::milliseconds span);

}  // namespace pindrel::testing
