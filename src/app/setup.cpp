#include "app/setup.h"

#include "engine/engine.h"
#include "engine/git_dir.h"
#include "engine/indicators.h"
#include "engine/snapshot_merge.h"
#include "git/git.h"
#include "projects/os_gitignore.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace {

// Runs prepare once for each folder. Folders that are the top of their own repository are
// independent and run on several threads at once, so start-up costs about what their slowest git
// runs cost; the rest (a folder inside a repository, which another linked folder may share, or
// one listed twice) run one after another on one of them, in list order.
void prepare_folders(const std::vector<std::string>& folders,
                     const std::function<void(const std::string&)>& prepare)
{
    std::vector<std::string> own;
    std::vector<std::string> shared;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        std::error_code ec;
        const std::string key = std::filesystem::path(folder).lexically_normal().string();
        const bool top = std::filesystem::exists(std::filesystem::path(folder) / ".git", ec);
        if (top && seen.insert(key).second) {
            own.push_back(folder);
        } else {
            shared.push_back(folder);
        }
    }
    // Probed once here rather than by every thread at once.
    (void)git_program();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> shared_taken{false};
    auto work = [&] {
        if (!shared_taken.exchange(true)) {
            for (const auto& folder : shared) {
                prepare(folder);
            }
        }
        for (std::size_t i; (i = next++) < own.size();) {
            prepare(own[i]);
        }
    };
    // Git's work here is mostly waiting for small files and process starts, so a few more
    // threads than cores would still pay; fewer than that keeps the machine usable meanwhile.
    const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min({cores - 1, std::size_t{7}, own.size() / 2});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (...) {
            break; // fewer helpers; this thread still does everything left
        }
    }
    work();
    for (auto& t : threads) {
        t.join();
    }
}

} // namespace

Result<std::shared_ptr<AppState>> setup(Shell& shell, const std::filesystem::path& dir)
{
    auto state = std::make_shared<AppState>();
    state->config_path = dir / "config.json";
    state->config = load_config(state->config_path);
    apply_commit_author(state->config.preferences.owner_name,
                        state->config.preferences.owner_email);

    auto [tx, rx] = make_channel<Msg>();
    const auto merge_program = snapshot_merge_program();
    std::vector<std::string> folders;
    for (const auto& p : state->config.projects) {
        if (!p.folder.empty()) {
            folders.push_back(p.folder);
        }
    }
    prepare_folders(folders, [&](const std::string& folder) {
        // The journal goes back to its committed version; failures (no folder, no repository,
        // no such file, an untracked journal) are expected and ignored.
        auto restore_journal = [&] {
            (void)git(folder, {"restore", "--source=HEAD", "--worktree", "--staged", "--",
                               ".lintel/_history.json"});
        };
        // First, as it may write the repository's config, which the indicators' read notes.
        if (merge_program) {
            (void)register_snapshot_merge(folder, *merge_program);
        }
        std::error_code ec;
        const bool top = !std::getenv("GIT_DIR") && !std::getenv("GIT_WORK_TREE") &&
                         std::filesystem::exists(std::filesystem::path(folder) / ".git", ec);
        // The panel's first refresh asks for every folder's indicators; read here, beside the
        // other folders' work, they are in memory by then. At the top of a work tree the same
        // status says whether the journal differs from its committed version at all; mostly it
        // does not, and restoring it would change nothing.
        bool reread = false;
        if (top) {
            const IndicatorRead read = state->indicators.read(folder);
            // A status does not look at a file the index marks as left alone; git does.
            const auto dir = state_folder(folder);
            if (read.journal_changed != false || !dir ||
                index_leaves_unlooked(*dir, ".lintel/_history.json") != false) {
                restore_journal();
                reread = true;
            }
        } else {
            restore_journal();
        }
        const GitignoreOutcome ignore = publish_os_gitignore(folder);
        reread = reread || ignore.touched || ignore.kind != GitignoreOutcome::Kind::Nothing;
        // Read again after a change here, without marking other folders' reads as overtaken.
        if (reread) {
            (void)state->indicators.read(folder);
        } else if (!top) {
            (void)state->indicators.get(folder);
        }
    });
    for (const auto& folder : folders) {
        (void)tx.send(MsgWatch{folder});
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
