// Shows a running conversion's output pictures in a small tool window, one
// bitmap at a time, with the picture's time as the caption. The window
// itself comes from a factory the GUI installs; every window step runs on the
// main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class Bitmap;

// A preview window as the GUI makes it. Called on the main thread only.
class TPreviewWindow {
 public:
  virtual ~TPreviewWindow() = default;
  // Sized to the first picture, centred, shown on top.
  virtual void Show(int width, int height) = 0;
  virtual void SetCaption(const std::string& caption) = 0;
  // Draws the bitmap at (0, 0); a picture of another size is clipped.
  virtual void Paint(const Bitmap& bitmap) = 0;
  // True once the user has closed the window.
  virtual bool Closed() const = 0;
};

class TPreviewWindowFactory {
 public:
  virtual ~TPreviewWindowFactory() = default;
  virtual std::unique_ptr<TPreviewWindow> CreatePreviewWindow() = 0;
};

// The GUI's factory; null (the default) means no display: previews are dropped.
void SetPreviewWindowFactory(TPreviewWindowFactory* factory);
TPreviewWindowFactory* PreviewWindowFactory();

class TPreviewer {
 public:
  TPreviewer();
  // Frees the window on the main thread.
  ~TPreviewer();
  TPreviewer(const TPreviewer&) = delete;
  TPreviewer& operator=(const TPreviewer&) = delete;

  // Any thread: paints on the main thread and waits for it. False once the
  // user has closed the window (or when there is no display).
  bool PaintFrame(const Bitmap* bitmap, int frameNumber, int64_t pts);
  bool Closed() const { return FClosed; }

 private:
  void DoPaint();
  void CreateForm();
  void FreeForm();

  std::unique_ptr<TPreviewWindow> FForm;
  std::atomic<bool> FClosed{false};
  const Bitmap* FBitmap = nullptr;  // not owned: the converter's
  int FFrameNumber = 0;
  int64_t FPTS = 0;
};

// Frees a previewer without waiting for the main thread: at once on the main
// thread, else handed to it. For callers that hold a lock the main thread
// may be waiting for.
void FreeWithoutWaiting(std::unique_ptr<TPreviewer> previewer);
