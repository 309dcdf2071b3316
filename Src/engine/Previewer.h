// The preview window of a task's output pictures; completed with the video
// output path. The task's post-hook context owns it.
#pragma once

class TPreviewer {
 public:
  virtual ~TPreviewer() = default;
};
