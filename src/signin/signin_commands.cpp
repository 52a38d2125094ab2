#include "shell/dispatch.h"

void register_signin_commands(Dispatcher&) {}
