/*
 * Posts a system notification under one fixed title, passing body unchanged.
 */
#include "shell/shell.h"

void notify(Shell& shell, const std::string& body)
{
    shell.post_notification("Lintel Docs", body);
}
