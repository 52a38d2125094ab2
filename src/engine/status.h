// The per-project status map. set_status is the one way any part of the core records a status;
// it emits "status" after releasing the statuses lock. Callable from any thread.
#pragma once

#include "app/app_state.h"
#include "shell/shell.h"

#include <vector>

void set_status(AppState& state, Shell& shell, const std::string& id, const std::string& st,
                const std::string& detail);
std::vector<ProjectStatus> project_statuses(AppState& state);
Json to_json(const ProjectStatus& s);
