#pragma once
// Rendered images against the reference images kept in the tests, within a tolerance: the
// anti-aliasing of another Qt build may move an edge pixel a little, never a shape.

#include <QImage>
#include <QString>
#include <string>

namespace pindrel::testing {

struct ImageDifference {
  bool sameSize = false;
  int pixelsOff = 0;   // pixels where some channel differs by more than the tolerance
  int largest = 0;     // the largest channel difference seen, 0 to 255
};

ImageDifference compareImages(const QImage& a, const QImage& b, int channelTolerance);

// Compares `rendered` with the reference file; with PINDREL_UPDATE_REFERENCES set in the
// environment it writes the reference instead. Returns an empty text when they match, else what
// differs (the rendered image is then saved beside the reference as "<name>.actual.png").
std::string matchesReference(const QImage& rendered, const QString& referenceFile,
                             int channelTolerance = 24, int pixelsAllowed = 2);

}  // namespace pindrel::testing
