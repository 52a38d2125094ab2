// Reading and changing the preferences, and the commit author. Each holds the config lock for its
// whole run, the file write and the login-item call included.
#pragma once

#include "app/app_state.h"
#include "shell/shell.h"

Preferences get_preferences(AppState& state);
// Clamps the quiet period and the pull interval, keeps the stored sync mode and author, saves,
// and turns the login item on or off to match run_on_startup.
Preferences set_preferences(AppState& state, Shell& shell, const Preferences& given);
void set_commit_author(AppState& state, const std::string& name, const std::string& email);
