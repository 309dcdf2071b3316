// The join program. The main window comes with the window issue; until then
// the program loads the media libraries and reports what it found.
#include <QApplication>
#include <QMessageBox>

#include <clocale>

#include "FFLoader.h"
#include "MyUtils.h"
#include "gui/QtHandOff.h"

int main(int argc, char* argv[])
{
  QApplication app(argc, argv);
  setlocale(LC_NUMERIC, "C");
  gui::InstallQtHandOff();

  TFFLoader& loader = GlobalLoader();
  loader.SetLibraryPath(GetAppPath() + "zaroz");
  const bool loaded = loader.Load(AllLibraries);
  QMessageBox::information(nullptr, "Media Join",
                           loaded ? QString("Media libraries loaded.")
                                  : QString::fromStdString(loader.LastErrMsg()));
  gui::RemoveQtHandOff();
  return 0;
}
