// The engine thread: watching, debouncing, automatic cycles, scheduled pulls, background fetches.
#pragma once

#include "app/app_state.h"
#include "app/channel.h"
#include "app/result.h"
#include "engine/msg.h"
#include "shell/shell.h"

// Starts the engine thread (never joined). Fails with "failed to spawn thread".
Result<Unit> start_engine(AppState& state, Shell& shell, Receiver<Msg> rx);
