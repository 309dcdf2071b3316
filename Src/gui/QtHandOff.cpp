/*
 * Ties the platform hand-off queue to the Qt event loop. Installing makes the calling thread the
 * main thread, makes each wake-up post a custom event to a Drainer whose handler drains the queue,
 * and lets message pumping call processEvents. Removal undoes the hooks, then unregisters and
 * deletes the Drainer.
 */
#include "gui/QtHandOff.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPointer>

#include "platform/MainThread.h"

namespace gui {
namespace {

const QEvent::Type DrainEvent = QEvent::Type(QEvent::registerEventType());

class Drainer : public QObject {
 protected:
  bool event(QEvent* e) override
  {
    if (e->type() != DrainEvent)
      return QObject::event(e);
    platform::DrainHandOffs();
    return true;
  }
};

QPointer<Drainer> drainer;

}  // namespace

void InstallQtHandOff()
{
  // A repeated install reuses the existing drainer.
  if (!drainer)
    drainer = new Drainer;  // lives on the GUI thread until RemoveQtHandOff
  platform::RegisterMainThread();
  // The hook holds a QPointer, so a wake-up after the drainer is deleted posts nothing.
  QPointer<Drainer> target = drainer;
  platform::SetWakeHook([target] {
    if (target)
      QCoreApplication::postEvent(target.data(), new QEvent(DrainEvent));
  });
  platform::SetMessagePumpHook([] { QCoreApplication::processEvents(); });
}

void RemoveQtHandOff()
{
  platform::SetWakeHook(nullptr);
  platform::SetMessagePumpHook(nullptr);
  platform::UnregisterMainThread();
  delete drainer.data();
}

}  // namespace gui
