/*
 * Paints pictures into a window made by the GUI's factory, with all window work on the main
 * thread. PaintFrame keeps the bitmap and time and has the main thread run DoPaint. DoPaint makes
 * the window on first use and sets FClosed once there is no window or the user has closed it. From
 * then on PaintFrame returns false at once.
 */
#include "engine/Previewer.h"

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "picture/Bitmap.h"
#include "platform/MainThread.h"

namespace {
std::atomic<TPreviewWindowFactory*> windowFactory{nullptr};
}

void SetPreviewWindowFactory(TPreviewWindowFactory* factory)
{
  windowFactory = factory;
}

TPreviewWindowFactory* PreviewWindowFactory()
{
  return windowFactory;
}

TPreviewer::TPreviewer() = default;

TPreviewer::~TPreviewer()
{
  if (FForm)
    platform::CallInMainThread([this] { FreeForm(); });
}

void FreeWithoutWaiting(std::unique_ptr<TPreviewer> previewer)
{
  // On the main thread, returning lets the parameter free the previewer right here.
  if (!previewer || platform::IsMainThread())
    return;
  platform::PostToMainThread([p = std::shared_ptr<TPreviewer>(std::move(previewer))]() mutable { p.reset(); });
}

bool TPreviewer::PaintFrame(const Bitmap* bitmap, int frameNumber, int64_t pts)
{
  if (FClosed)
    return false;
  FBitmap = bitmap;
  FFrameNumber = frameNumber;
  FPTS = pts;
  platform::CallInMainThread([this] { DoPaint(); });
  // Read again: DoPaint may have set FClosed during this call.
  return !FClosed;
}

void TPreviewer::DoPaint()
{
  if (FClosed)
    return;
  if (FForm && FForm->Closed()) {
    FClosed = true;
    return;
  }
  if (!FForm) {
    CreateForm();
    if (!FForm) {
      FClosed = true;  // no display: dropped as for a closed window
      return;
    }
  }
  FForm->SetCaption(TimestampText(FPTS));
  if (FBitmap)
    FForm->Paint(*FBitmap);
}

void TPreviewer::CreateForm()
{
  TPreviewWindowFactory* factory = windowFactory;
  if (!factory) {
    GlobalLogger()->Log(this, llWarning, "No preview window can be shown here; the preview is dropped.");
    return;
  }
  FForm = factory->CreatePreviewWindow();
  if (FForm)
    FForm->Show(FBitmap ? FBitmap->Width() : 0, FBitmap ? FBitmap->Height() : 0);
}

void TPreviewer::FreeForm()
{
  FForm.reset();
}
