// A shell that drops every call, for benchmarks that drive the core without a host.
#pragma once

#include "shell/shell.h"

class QuietShell : public Shell
{
public:
    void emit(const std::string&, const nlohmann::ordered_json&) override {}
    void post_notification(const std::string&, const std::string&) override {}
    void toggle_panel(const std::optional<Rect>&) override {}
    void set_login_item(bool) override {}
    Result<Unit> build_tray() override { return Unit{}; }
    void hide_dock_icon() override {}
    void exit(int) override {}
    void open_target(const std::string&) override {}
};
