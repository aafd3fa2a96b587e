#include "Installer/Installer.h"

namespace zolta {

// The button's action. Only the completed state's action is here; the download phase adds the others.
void Installer::start() {
  if (completed) openInstalledApplication();
}

}  // namespace zolta
