// The command surface: one table from command name to handler. Arguments are read in table order;
// the first missing or mistyped one fails the command with an invalid-arguments error naming the
// command and the argument, and the handler's function is never called.
#pragma once

#include "app/app_state.h"
#include "base/result.h"
#include "config/config.h"
#include "shell/shell.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a command handler reaches: the shared state and the application handle.
struct Core
{
    AppState& state;
    Shell& shell;
};

// Reads one command's arguments in order and keeps the first error. After an error every further
// read returns an empty value, so a handler reads all its arguments and then checks ok().
class ArgReader
{
public:
    ArgReader(std::string command, const Json& args);
    std::string text(const char* name);
    std::optional<std::string> optional_text(const char* name); // null and absent are both none
    bool boolean(const char* name);
    std::uint64_t integer(const char* name);
    SyncMode sync_mode(const char* name);
    Preferences preferences(const char* name);
    bool ok() const { return !failure_; }
    Failure failure() const { return *failure_; }

private:
    const Json* find(const char* name);
    void fail(const char* name, const std::string& message);

    std::string command_;
    const Json& args_;
    std::optional<Failure> failure_;
};

using Handler = std::function<Result<Json>(Core&, ArgReader&)>;

class Dispatcher
{
public:
    void add(std::string name, Handler handler);
    // Runs a command; an unknown name answers "unknown command: NAME".
    Result<Json> call(Core& core, const std::string& name, const Json& args) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Handler> handlers_;
};

// Every command of the application.
Dispatcher make_dispatcher();

// Each subsystem registers its own commands.
void register_config_commands(Dispatcher& d);
void register_engine_commands(Dispatcher& d);
void register_project_commands(Dispatcher& d);
void register_view_commands(Dispatcher& d);
void register_environment_commands(Dispatcher& d);
void register_signin_commands(Dispatcher& d);
void register_panel_commands(Dispatcher& d);
