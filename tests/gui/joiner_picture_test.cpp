// The joined picture's shape as the window's aspect and rotation entries ask
// for it, read back from the file with ffprobe: each aspect entry gives the
// display aspect its text shows, and a quarter turn turns that aspect with
// the picture.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

#include "JoinerTestKit.h"
#include "gui/QtHandOff.h"

namespace {

using joiner_test::PickFromList;
using joiner_test::ShowActive;
using joiner_test::TRealEngineWindow;
using namespace testing_support;

FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string&, const std::string& path) {
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.2 -c:v mpeg4", path);
  });
  return set;
}

struct PictureCase {
  int aspect;        // entry of the aspect box
  int rotation;      // entry of the rotation box; all but 0 are quarter turns
  const char* size;  // the picture's width x height
};

void PrintTo(const PictureCase& c, std::ostream* os)
{
  *os << "aspect " << c.aspect << ", rotation " << c.rotation;
}

// Every aspect entry, then each turn with an entry of each shape.
const PictureCase kPictures[] = {
    {0, 0, "160x120"}, {1, 0, "160x120"}, {2, 0, "160x120"}, {3, 0, "160x120"},
    {4, 0, "160x120"}, {5, 0, "160x120"}, {6, 0, "160x120"}, {7, 0, "160x120"},
    {0, 1, "120x160"}, {0, 2, "120x160"}, {3, 3, "120x160"}, {7, 4, "120x160"},
};

// "a:b" as the pair (a, b).
std::pair<long, long> Ratio(const std::string& text)
{
  const size_t colon = text.find(':');
  if (colon == std::string::npos)
    return {0, 0};
  return {std::atol(text.substr(0, colon).c_str()), std::atol(text.substr(colon + 1).c_str())};
}

// The ratio an aspect entry's text ends with ("超宽屏 21:9" as (21, 9)).
std::pair<long, long> ShownRatio(const std::string& entryText)
{
  return Ratio(entryText.substr(entryText.rfind(' ') + 1));
}

class JoinedPicture : public testing::TestWithParam<PictureCase> {
 protected:
  void SetUp() override
  {
    joiner_test::TestApp();
    gui::InstallQtHandOff();
  }
  void TearDown() override { gui::RemoveQtHandOff(); }
};

TEST_P(JoinedPicture, HasTheDisplayAspectItsEntriesShow)
{
  const PictureCase& c = GetParam();
  Watchdog dog(120, "a join with an aspect and a rotation");
  TempDir dir;
  std::string output;
  std::string entryText;
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Fixtures().Get("a.mkv"), Fixtures().Get("b.mkv")});
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("160x120"));
    auto* aspect = rig.Find<QComboBox>("ComboBox3");
    entryText = aspect->itemText(c.aspect).toStdString();
    PickFromList(aspect, c.aspect);
    PickFromList(rig.Find<QComboBox>("ComboBox5"), c.rotation);
    ASSERT_TRUE(rig.Join()) << rig.Log().toStdString();
    output = rig.Output();
  }
  EXPECT_EQ(ProbeStream(output, "v:0", "width") + "x" + ProbeStream(output, "v:0", "height"), c.size);
  // ffprobe gives the ratio in lowest terms (21:9 as 7:3).
  const std::string shown = ProbeStream(output, "v:0", "display_aspect_ratio");
  const auto [w, h] = Ratio(shown);
  auto [ew, eh] = ShownRatio(entryText);
  ASSERT_GT(ew, 0) << "no ratio in \"" << entryText << "\"";
  if (c.rotation != 0)
    std::swap(ew, eh);
  EXPECT_TRUE(w > 0 && w * eh == h * ew) << shown << " for \"" << entryText << "\", rotation " << c.rotation;
}

INSTANTIATE_TEST_SUITE_P(JoinerPicture, JoinedPicture, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<PictureCase>& info) {
                           return "Aspect" + std::to_string(info.param.aspect) + "Rotation" +
                                  std::to_string(info.param.rotation);
                         });

}  // namespace
