#include "app/setup.h"

#include "engine/engine.h"
#include "engine/snapshot_merge.h"
#include "git/git.h"
#include "projects/os_gitignore.h"

Result<std::shared_ptr<AppState>> setup(Shell& shell, const std::filesystem::path& dir)
{
    auto state = std::make_shared<AppState>();
    state->config_path = dir / "config.json";
    state->config = load_config(state->config_path);
    apply_commit_author(state->config.preferences.owner_name,
                        state->config.preferences.owner_email);

    auto [tx, rx] = make_channel<Msg>();
    const auto merge_program = snapshot_merge_program();
    for (const auto& p : state->config.projects) {
        if (p.folder.empty()) {
            continue;
        }
        // The journal goes back to its committed version; failures (no folder, no repository,
        // no such file) are expected and ignored.
        (void)git(p.folder, {"restore", "--source=HEAD", "--worktree", "--staged", "--",
                             ".lintel/_history.json"});
        (void)publish_os_gitignore(p.folder);
        if (merge_program) {
            (void)register_snapshot_merge(p.folder, *merge_program);
        }
        (void)tx.send(MsgWatch{p.folder});
    }
    state->tx = tx;

    if (auto started = start_engine(*state, shell, std::move(rx)); !started.ok()) {
        return Failure{started.error()};
    }
    if (auto tray = shell.build_tray(); !tray.ok()) {
        return Failure{tray.error()};
    }
    shell.hide_dock_icon();
    bool run_on_startup = false;
    {
        std::lock_guard guard(state->config_lock);
        run_on_startup = state->config.preferences.run_on_startup;
    }
    if (run_on_startup) {
        shell.set_login_item(true);
    }
    return state;
}
