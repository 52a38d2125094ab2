// The tray menu: its items and what choosing one does. Both hosts build their menu from this table
// and hand the chosen id to handle_menu.
#pragma once

#include "shell/dispatch.h"

#include <string>
#include <vector>

struct MenuItem
{
    const char* id;
    const char* label;
    bool enabled;
};

const std::vector<MenuItem>& tray_menu_items();

// Runs the action of a menu item; an unknown id does nothing. Never reports a failure.
void handle_menu(Core& core, const std::string& id);
