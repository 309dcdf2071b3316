// The components' about box, reached through TFFBaseComponent::ShowAbout.
#pragma once

#include <QString>

class QDialog;

namespace gui {

// Installs the about box as the components' about hook.
void InstallAboutBox();
// Builds the dialog (not shown); the caller owns it. For tests and the hook.
QDialog* CreateAboutBox(const QString& name, const QString& version);

}  // namespace gui
