#include "shell/dispatch.h"

void register_environment_commands(Dispatcher&) {}
