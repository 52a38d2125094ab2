#include "shell/dispatch.h"

void register_project_commands(Dispatcher&) {}
