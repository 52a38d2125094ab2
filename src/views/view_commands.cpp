#include "shell/dispatch.h"

void register_view_commands(Dispatcher&) {}
