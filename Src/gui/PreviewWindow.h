// The Qt preview window behind the engine's previewer.
#pragma once

#include "engine/Previewer.h"

namespace gui {

// Installs the Qt preview window factory for the engine's previewers.
void InstallPreviewWindows();
void RemovePreviewWindows();

}  // namespace gui
