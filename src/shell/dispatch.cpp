/*
 * Turns a command name and its JSON arguments into a handler call. make_dispatcher fills the
 * table; call looks the name up and gives the handler a fresh ArgReader. The readers of required
 * values go through find before checking the type. The first error stays in failure_ and makes
 * later reads return fillers, so a handler must check ok() before it uses the values.
 */
#include "shell/dispatch.h"

#include "base/text.h"

namespace {

std::string invalid_type(const Json& value, const char* expected)
{
    return "invalid type: " + describe_json(value) + ", expected " + expected;
}

} // namespace

// args is kept by reference and must outlive the reader.
ArgReader::ArgReader(std::string command, const Json& args)
    : command_(std::move(command)), args_(args)
{
}

void ArgReader::fail(const char* name, const std::string& message)
{
    // Later errors are dropped. For unlink_folder without an id, the part after the colon reads:
    // command unlink_folder missing required key id.
    if (!failure_) {
        failure_ = Failure{"invalid args `" + std::string(name) + "` for command `" + command_ +
                           "`: " + message};
    }
}

const Json* ArgReader::find(const char* name)
{
    if (failure_) {
        return nullptr;
    }
    if (!args_.is_object()) {
        fail(name, invalid_type(args_, "a map of arguments"));
        return nullptr;
    }
    auto it = args_.find(name);
    if (it == args_.end()) {
        fail(name, "command " + command_ + " missing required key " + name);
        return nullptr;
    }
    // Points into the caller's JSON; nothing is copied until a reader converts the value.
    return &*it;
}

std::string ArgReader::text(const char* name)
{
    const Json* v = find(name);
    if (!v) {
        return {};
    }
    // A null value gets this far and fails as a wrong type, since find rejects only absent keys.
    if (!v->is_string()) {
        fail(name, invalid_type(*v, "a string"));
        return {};
    }
    return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_text(const char* name)
{
    // Does not use find, which would turn an absent key into an error. Arguments that are not an
    // object still fail.
    if (failure_ || !args_.is_object() || !args_.contains(name)) {
        if (!failure_ && !args_.is_object()) {
            fail(name, invalid_type(args_, "a map of arguments"));
        }
        return std::nullopt;
    }
    const Json& v = args_.at(name);
    if (v.is_null()) {
        return std::nullopt;
    }
    if (!v.is_string()) {
        fail(name, invalid_type(v, "a string"));
        return std::nullopt;
    }
    return v.get<std::string>();
}

bool ArgReader::boolean(const char* name)
{
    const Json* v = find(name);
    if (!v) {
        return false;
    }
    if (!v->is_boolean()) {
        fail(name, invalid_type(*v, "a boolean"));
        return false;
    }
    return v->get<bool>();
}

std::uint64_t ArgReader::integer(const char* name)
{
    const Json* v = find(name);
    if (!v) {
        return 0;
    }
    auto r = read_u64(*v);
    if (!r.ok()) {
        fail(name, r.error());
        return 0;
    }
    return r.value();
}

SyncMode ArgReader::sync_mode(const char* name)
{
    const Json* v = find(name);
    if (!v) {
        // A filler after an error, not a default for an absent key, which find has already turned
        // into a failure.
        return SyncMode::Auto;
    }
    auto r = read_sync_mode(*v);
    if (!r.ok()) {
        fail(name, r.error());
        return SyncMode::Auto;
    }
    return r.value();
}

Preferences ArgReader::preferences(const char* name)
{
    const Json* v = find(name);
    if (!v) {
        return {};
    }
    auto r = read_preferences(*v);
    if (!r.ok()) {
        fail(name, r.error());
        return {};
    }
    return r.value();
}

void Dispatcher::add(std::string name, Handler handler)
{
    // Adding a name twice keeps the later handler.
    handlers_[std::move(name)] = std::move(handler);
}

// Reads the table without a lock, so every add must be finished before other threads call.
Result<Json> Dispatcher::call(Core& core, const std::string& name, const Json& args) const
{
    auto it = handlers_.find(name);
    if (it == handlers_.end()) {
        return Failure{"unknown command: " + short_prefix(name)};
    }
    ArgReader reader(name, args);
    return it->second(core, reader);
}

std::vector<std::string> Dispatcher::names() const
{
    std::vector<std::string> out;
    // std::map iterates in key order, so the names come out sorted.
    for (const auto& [name, handler] : handlers_) {
        out.push_back(name);
    }
    return out;
}

Dispatcher make_dispatcher()
{
    Dispatcher d;
    register_config_commands(d);
    register_engine_commands(d);
    register_project_commands(d);
    register_view_commands(d);
    register_environment_commands(d);
    register_signin_commands(d);
    register_panel_commands(d);
    return d;
}
