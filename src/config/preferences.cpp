/*
 * Carries out the commands that read and change the preferences, the project list and the commit
 * author. The registered handlers take their arguments from ArgReader, call the functions above
 * them and turn the results into JSON. The shared config is read and changed under config_lock,
 * which a change keeps until the file is saved.
 */
#include "config/preferences.h"

#include "git/git.h"
#include "shell/dispatch.h"

Preferences get_preferences(AppState& state)
{
    std::lock_guard guard(state.config_lock);
    return state.config.preferences;
}

// Takes only four fields from given; its sync mode, owner name and owner email are ignored. The
// result is a copy of the stored record, so the caller sees the limited values: a pull interval of
// 5 comes back as 60.
Preferences set_preferences(AppState& state, Shell& shell, const Preferences& given)
{
    std::lock_guard guard(state.config_lock);
    Preferences& p = state.config.preferences;
    p.debounce_ms = clamp_quiet_ms(given.debounce_ms);
    p.pull_interval_secs = given.pull_interval_secs <= 60 ? 60 : given.pull_interval_secs;
    p.run_on_startup = given.run_on_startup;
    p.invoke_url = given.invoke_url;
    save_config(state.config_path, state.config);
    shell.set_login_item(p.run_on_startup);
    return p;
}

void set_commit_author(AppState& state, const std::string& name, const std::string& email)
{
    std::lock_guard guard(state.config_lock);
    Preferences& p = state.config.preferences;
    const std::string new_name = trim(name);
    const std::string new_email = trim(email);
    // Applied before the comparison, so it also happens when the stored author is the same and
    // nothing is saved.
    apply_commit_author(new_name, new_email);
    // The page reports the signed-in user at every start; the same author again changes nothing
    // to save, and a save (written through to the disk) would hold every other reader meanwhile.
    if (p.owner_name == new_name && p.owner_email == new_email) {
        return;
    }
    p.owner_name = new_name;
    p.owner_email = new_email;
    save_config(state.config_path, state.config);
}

void register_config_commands(Dispatcher& d)
{
    d.add("list_projects", [](Core& c, ArgReader&) -> Result<Json> {
        std::lock_guard guard(c.state.config_lock);
        Json list = Json::array();
        for (const auto& p : c.state.config.projects) {
            list.push_back(to_json(p));
        }
        return list;
    });
    d.add("get_preferences",
          [](Core& c, ArgReader&) -> Result<Json> { return to_json(get_preferences(c.state)); });
    d.add("set_preferences", [](Core& c, ArgReader& a) -> Result<Json> {
        Preferences given = a.preferences("preferences");
        if (!a.ok()) {
            return a.failure();
        }
        return to_json(set_preferences(c.state, c.shell, given));
    });
    d.add("set_commit_author", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string name = a.text("name");
        std::string email = a.text("email");
        // One check covers both reads, so a failure in either ends the command before the author
        // is changed.
        if (!a.ok()) {
            return a.failure();
        }
        set_commit_author(c.state, name, email);
        return Json(nullptr);
    });
}
