// Every scene painted as the snapshot files hold it, compared with the reference images kept
// here: a change of look shows up and the references are updated on purpose
// (PINDREL_UPDATE_REFERENCES=1).

#include "panel/snapshots.h"

#include "panel/panel_rules.h"

#include <gtest/gtest.h>

#include <set>

#include "support/qt/image_compare.h"
#include "support/qt/qt_app.h"

namespace pindrel::panel {
namespace {

const QString kReferences = QStringLiteral(PINDREL_PANEL_REFERENCE_DIR);
// All three tests build their scenes from this one address, so a scene that shows it paints the
// same text as its reference.
const std::string kPage = "https://fallback.pindrel.example/meetings/1";

TEST(SnapshotTest, TwentyScenesWithTheirOwnNamesInOrder) {
  const auto scenes = snapshotScenes(kPage);
  ASSERT_EQ(scenes.size(), 20u);
  // The set drops duplicates, so 20 entries mean 20 distinct names. The image test derives each
  // reference's file name from the scene's name, and two scenes sharing one would be held to the
  // same picture.
  std::set<std::string> names;
  for (const auto& scene : scenes) names.insert(scene.name);
  EXPECT_EQ(names.size(), 20u);
  EXPECT_EQ(scenes.front().name, "1-setup");
  EXPECT_EQ(scenes.back().name, "11-done");
}

TEST(SnapshotTest, ScenesShowWhatTheirRulesSay) {
  const auto scenes = snapshotScenes(kPage);
  // Applies the named scene to a fresh default state, so nothing carries over from another scene.
  // An unknown name is not reported: it returns the default state, and a renamed scene shows up
  // only as a failed expectation below.
  const auto stateOf = [&](const std::string& name) {
    PanelState s;
    for (const auto& scene : scenes) {
      if (scene.name == name) scene.setUp(s);
    }
    return s;
  };
  EXPECT_EQ(screenFor(stateOf("20-move-offer")), Screen::moveOffer);
  EXPECT_EQ(shown(statusLine(stateOf("12-offline"), false).pieces[0].text), "Offline · 6 min saved locally");
  EXPECT_EQ(statusLine(stateOf("13-uploading"), false).symbol, "checkmark.icloud");
  const auto upload = stateOf("14-finishing-upload");
  EXPECT_EQ(uploadStrip(upload.finishingUploadTotal, upload.unsentPieces).filled, 16);
  EXPECT_EQ(doneContent(stateOf("16-saved-pindrel")).title.key, "Saved to Pindrel");
  EXPECT_EQ(doneContent(stateOf("11-done")).sub.key, "Video with both voices, one file.");
}

TEST(SnapshotTest, EachSceneMatchesItsReferenceAndRendersTheSameTwice) {
  // Qt needs its application object before text can be painted, so this comes before the first
  // renderScene.
  pindrel::testing::qtApp();
  for (const bool dark : {false, true}) {
    for (const auto& scene : snapshotScenes(kPage)) {
      // One scene gives two references, for example "1-setup" and "1-setup-dark".
      const std::string name = scene.name + (dark ? "-dark" : "");
      SCOPED_TRACE(name);
      PanelState state;
      scene.setUp(state);
      const QImage image = renderScene(state, dark);
      // A wrong size ends the whole test at once, while a pixel difference below is recorded and
      // the loop goes on to the remaining scenes.
      ASSERT_EQ(image.size(), QSize(912, 992));
      // Compared without any reference: if painting varied from run to run, a mismatch with the
      // stored image would say nothing about a change of look.
      EXPECT_EQ(image, renderScene(state, dark)) << "the same scene paints the same pixels";
      EXPECT_EQ(pindrel::testing::matchesReference(image, kReferences + "/" + QString::fromStdString(name) + ".png"),
                "");
    }
  }
}

}  // namespace
}  // namespace pindrel::panel
