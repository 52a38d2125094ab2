// Start-up of the core, shared by both hosts.
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "shell/shell.h"

#include <filesystem>
#include <memory>

// LINTEL_CONFIG_DIR when set, else the platform's per-user configuration folder for our
// identifier. Fails with "config dir".
Result<std::filesystem::path> config_dir();

// Loads the configuration from dir, applies the saved author, prepares every linked folder,
// starts the engine, builds the tray, hides the Dock icon and re-registers the login item.
Result<std::shared_ptr<AppState>> setup(Shell& shell, const std::filesystem::path& dir);
