// Process-wide panel state shared by the core's commands and the desktop shell.
#pragma once

#include <atomic>

// While true, losing focus does not hide the panel (a native dialog has the focus).
extern std::atomic<bool> PANEL_HOLD;
