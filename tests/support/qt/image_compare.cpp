/*
 * Compares two images pixel by pixel and turns the result into a text for a test to report.
 * matchesReference() loads the reference, lets compareImages() count the pixels, and saves the
 * rendered image when the count or size is off.
 */
#include "support/qt/image_compare.h"

#include <QColor>
#include <QFileInfo>
#include <algorithm>
#include <cstdlib>

namespace pindrel::testing {

ImageDifference compareImages(const QImage& a, const QImage& b, int channelTolerance) {
  ImageDifference difference;
  // The counts stay 0 here, so a caller must look at sameSize before it trusts pixelsOff.
  if (a.size() != b.size()) return difference;
  difference.sameSize = true;
  const QImage left = a.convertToFormat(QImage::Format_ARGB32);
  const QImage right = b.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < left.height(); ++y) {
    for (int x = 0; x < left.width(); ++x) {
      const QRgb p = left.pixel(x, y);
      const QRgb q = right.pixel(x, y);
      // The worst channel decides: with a tolerance of 24, red 100 against 130 gives 30 and counts
      // as one pixel off.
      const int off = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
      difference.largest = std::max(difference.largest, off);
      if (off > channelTolerance) ++difference.pixelsOff;
    }
  }
  return difference;
}

std::string matchesReference(const QImage& rendered, const QString& referenceFile,
                             int channelTolerance, int pixelsAllowed) {
  // Being set is enough; even an empty value rewrites the reference.
  if (std::getenv("PINDREL_UPDATE_REFERENCES") != nullptr) {
    rendered.save(referenceFile);
    return {};
  }
  const QImage reference(referenceFile);
  if (reference.isNull()) return "no reference image " + referenceFile.toStdString();
  const auto difference = compareImages(rendered, reference, channelTolerance);
  if (difference.sameSize && difference.pixelsOff <= pixelsAllowed) return {};
  const QFileInfo info(referenceFile);
  // completeBaseName drops the last suffix only, so "tray.dark.png" becomes
  // "tray.dark.actual.png".
  rendered.save(info.path() + "/" + info.completeBaseName() + ".actual.png");
  if (!difference.sameSize) return "size differs from " + referenceFile.toStdString();
  return std::to_string(difference.pixelsOff) + " pixels differ (largest " +
         std::to_string(difference.largest) + ") from " + referenceFile.toStdString();
}

}  // namespace pindrel::testing
