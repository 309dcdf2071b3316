// The join program: one window over the encoder component.
#include <QApplication>

#include <clocale>

#include "Dialogs.h"
#include "JoinerEngine.h"
#include "JoinerWindow.h"
#include "gui/QtHandOff.h"

int main(int argc, char* argv[])
{
  QApplication app(argc, argv);
  // Qt switched the numeric locale; the media libraries parse numbers with strtod.
  setlocale(LC_NUMERIC, "C");
  InstallQtTranslations();
  gui::InstallQtHandOff();
  QApplication::setApplicationDisplayName(JoinerAppTitle);

  int result = 0;
  {
    std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
    TQtDialogs dialogs;
    TfrmJoiner window(*engine, dialogs);
    window.show();
    result = app.exec();
  }
  gui::RemoveQtHandOff();
  return result;
}
