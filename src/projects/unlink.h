// Unlinking and per-project settings. None of these touches a folder's files or runs git.
//
// A key names the first project, in configuration order, whose id or cloud_project_id equals it;
// open_folder and set_cloud_project_id match the id only. Each holds the config lock while it
// reads or changes the project list; unlink_folder releases it before the Unwatch send and the
// statuses clean-up, unlink_project sends Unwatch inside it.
#pragma once

#include "app/app_state.h"
#include "config/config.h"
#include "shell/shell.h"

#include <cstdint>
#include <string>

// Hands the project's folder to the desktop's opener; no project or no folder does nothing.
void open_folder(AppState& state, Shell& shell, const std::string& id);

// Sets the sync mode and the quiet period (clamped to 30000..600000 ms). False when no project.
bool set_project_sync(AppState& state, const std::string& key, SyncMode sync_mode,
                      std::uint64_t debounce_ms);

// Sets cloud_project_id, and the id too when the cloud id is not empty. False when no project.
bool set_cloud_project_id(AppState& state, const std::string& id,
                          const std::string& cloud_project_id);

// Forgets the folder, keeps the project; stops watching and drops its statuses. False when no
// project.
bool unlink_folder(AppState& state, const std::string& key);

// Removes every project the key names (by id or cloud id); stops watching the first one's folder.
// Always true.
bool unlink_project(AppState& state, const std::string& key);
