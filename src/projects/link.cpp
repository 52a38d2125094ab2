/*
 * Ties a project's repository to a folder on disk and keeps the project list in the configuration.
 * A link request is reduced to a lower-case slug, the folder is cloned into or pulled under its
 * folder lock, then given ignore rules, a merge driver and a snapshot, and commits its remote
 * lacks are pushed. After that lock is released, the project is recorded under the configuration
 * lock, the engine is told to watch the folder and the status is set. Catalogue projects take a
 * shorter path: they are recorded without a folder and can be linked later.
 */
#include "projects/link.h"

#include "base/build_settings.h"
#include "engine/snapshot_merge.h"
#include "engine/status.h"
#include "engine/sync.h"
#include "engine/trigger.h"
#include "git/folder_lock.h"
#include "git/git.h"
#include "projects/os_gitignore.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <system_error>

namespace {

constexpr const char* no_repository_text =
    "This project has no GitHub repository yet. Add one on the website, then link a folder.";
constexpr const char* not_a_checkout_text =
    "This folder is not a checkout of the GitHub repo. Pick the folder where it is already cloned, "
    "or an empty folder so Lintel can clone it.";
constexpr const char* relative_folder_text =
    "Pick the folder again: Lintel Docs needs its full path, starting with /.";
// Five minutes, in milliseconds. New records start with it; linking a known project again keeps
// the value that project already had.
constexpr std::uint64_t default_quiet_ms = 300000;
// The longest a finished link holds back its answer while the engine is busy; the link succeeds
// even when this runs out.
constexpr auto watch_start_wait = std::chrono::seconds(10);

// Must be called with state.config_lock held: it edits and saves state.config without locking.
// Declared here because link_folder calls it before its definition below.
void record_link(AppState& state, Shell& shell, const LinkRequest& request,
                 const std::string& folder, const std::string& identity, const std::string& message,
                 const std::optional<PushOutcome>& unpushed,
                 std::shared_ptr<std::promise<void>> watching);

bool starts_with(std::string_view text, std::string_view prefix)
{
    return text.substr(0, prefix.size()) == prefix;
}

// A slug names a repository only with an owner and a name; a segment starting with '-' would be
// read as an option by the programs the slug is handed to.
bool usable_slug(const std::string& slug)
{
    // Tests the start of each segment. With "acme/-x" the first pass looks at 'a', finds the slash
    // at 4, and the second pass looks at index 5, meets '-' and refuses the slug.
    if (slug.find('/') == std::string::npos) {
        return false;
    }
    std::size_t start = 0;
    for (;;) {
        if (slug.compare(start, 1, "-") == 0) {
            return false;
        }
        auto slash = slug.find('/', start);
        if (slash == std::string::npos) {
            return true;
        }
        start = slash + 1;
    }
}

// An empty folder for cloning holds nothing but Finder's .DS_Store.
bool holds_only_ds_store(const std::filesystem::path& folder)
{
    // The error_code overloads keep a missing or unreadable folder from throwing; it counts as not
    // empty, so nothing is cloned into it.
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
        return false;
    }
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            return false;
        }
        if (it->path().filename() != ".DS_Store") {
            return false;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if the
    // listing were complete. The error code tells the two apart; without this test a half-read
    // folder could pass as empty.
    return !ec;
}

// git rewrites a progress line in place with carriage returns; each finished piece is one report.
// The event goes out only when the phase or the percentage moved.
class ProgressRelay
{
public:
    ProgressRelay(Shell& shell, std::string folder) : shell_(shell), folder_(std::move(folder)) {}

    void feed(std::string_view chunk)
    {
        // Chunks break anywhere, so the tail without a line end waits in pending_ for the next
        // call. Feeding "Receiving objects:  4" and then "2% (120/286)\r" gives one report, for
        // the whole line.
        pending_.append(chunk);
        std::size_t start = 0;
        for (std::size_t i = 0; i < pending_.size(); ++i) {
            if (pending_[i] == '\r' || pending_[i] == '\n') {
                report(std::string_view(pending_).substr(start, i - start));
                start = i + 1;
            }
        }
        // Erased after the loop, not inside it: the views handed to report point into pending_,
        // and start and i are offsets into the same text.
        pending_.erase(0, start);
    }

private:
    void report(std::string_view line)
    {
        auto p = parse_clone_progress(line);
        // Lines that are not progress are dropped without touching last_. A new object count
        // within the same percentage is not sent either, which holds the events to about a hundred
        // per phase instead of one per line.
        if (!p || (last_ && last_->phase == p->phase && last_->percent == p->percent)) {
            return;
        }
        last_ = p;
        Json payload = Json::object();
        payload["folder"] = folder_;
        payload["phase"] = p->phase;
        payload["percent"] = p->percent;
        payload["done"] = p->done;
        payload["total"] = p->total;
        shell_.emit("clone_progress", payload);
    }

    Shell& shell_;
    std::string folder_;
    std::string pending_;
    std::optional<CloneProgress> last_;
};

// Tries gh first, which can use the user's GitHub login, then plain git over HTTPS if gh could not
// start, ran out of time or failed. Each attempt gets the full network time limit, so the wait can
// reach twice that. Only the git attempt reports progress, and its failure is the one shown to the
// user.
Result<std::string> clone_into(Shell& shell, const std::string& slug, const std::string& folder)
{
    ProcessSpec gh_spec{"gh", {"repo", "clone", "--", slug, folder}, {}, {}, {}};
    // Nobody can answer a credentials prompt here; with this set, git fails at once instead of
    // asking on a terminal.
    gh_spec.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
    auto gh = run_process(gh_spec, network_time_limit());
    if (!gh.ok() || gh.value().status != 0) {
        const std::string url =
            std::string("https://") + build_settings::github_host + "/" + slug + ".git";
        ProgressRelay relay(shell, folder);
        // git prints progress only to a terminal unless asked; the panel shows it as a bar.
        ProcessSpec spec = git_process({}, {"clone", "--progress", "--", url, folder});
        spec.env.emplace_back("GIT_TERMINAL_PROMPT", "0");
        const auto limit = network_time_limit();
        auto cloned =
            run_process(spec, limit, [&relay](std::string_view chunk) { relay.feed(chunk); });
        if (!cloned.ok()) {
            return Failure{"Could not clone " + slug + ": " + cloned.error()};
        }
        // Tested before the status, because a child stopped by the limit usually has a non-zero
        // status too and would get the general failure text instead of the one naming the limit.
        if (cloned.value().timed_out) {
            return Failure{"Could not clone " + slug + ". " + timed_out_text("git clone", limit)};
        }
        if (cloned.value().status != 0) {
            return Failure{"Could not clone " + slug + ". " + trim(combined_text(cloned.value()))};
        }
    }
    // Failing to read the commit does not undo a good clone; a repository with no commits yet just
    // leaves the brackets empty.
    std::string short_id = git_line(folder, {"rev-parse", "--short", "HEAD"}).value_or("");
    return "Cloned " + slug + " (" + short_id + ").";
}

// Pulls only when origin names the requested repository, so another project's checkout is left as
// it was. Expects slug as repo_slug returns it, since the comparison is exact.
Result<std::string> pull_checkout(const std::string& slug, const std::string& folder)
{
    auto origin = git(folder, {"remote", "get-url", "origin"});
    if (!origin.ok()) {
        return Failure{"This folder is a git repo without a GitHub remote. Choose an empty folder "
                       "to clone " +
                       slug + "."};
    }
    // Both sides went through repo_slug, so an SSH origin matches a project given as an HTTPS URL,
    // and letter case does not matter.
    if (repo_slug(origin.value()) != slug) {
        return Failure{"This folder is already a git repo for " + trim(origin.value()) +
                       ". Choose that project's checkout, or an empty folder to clone " + slug +
                       "."};
    }
    auto pulled = pull_project(folder);
    if (!pulled.ok()) {
        return Failure{pulled.error()};
    }
    return "Pulled " + slug + " at " + trim(pulled.value()) + ".";
}

} // namespace

// Walks the line from left to right and gives nothing at the first part that does not fit.
// "Receiving objects:  42% (120/286), 1.20 MiB" yields the phase before the colon, then 42, 120
// and 286; whatever follows the closing bracket is ignored.
std::optional<CloneProgress> parse_clone_progress(std::string_view line)
{
    std::string_view s = line;
    constexpr std::string_view remote = "remote: ";
    // Must go before the search for a colon, or the phase of each such line would be "remote".
    if (starts_with(s, remote)) {
        s.remove_prefix(remote.size());
    }
    const auto colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return std::nullopt;
    }
    CloneProgress p;
    p.phase = std::string(s.substr(0, colon));
    std::string_view rest = s.substr(colon + 1);
    auto skip_spaces = [&rest] {
        while (!rest.empty() && rest.front() == ' ') {
            rest.remove_prefix(1);
        }
    };
    // Reads the decimal number at the front of rest; false when there is none.
    auto number = [&rest](std::uint64_t& out) {
        std::size_t n = 0;
        out = 0;
        // Nineteen digits are the most that fit a 64-bit unsigned value whatever they are. A
        // twentieth stays in rest, where the check for the next character fails and the line is
        // refused rather than wrapped to a wrong number.
        while (n < rest.size() && n < 19 && rest[n] >= '0' && rest[n] <= '9') {
            out = out * 10 + static_cast<std::uint64_t>(rest[n] - '0');
            ++n;
        }
        rest.remove_prefix(n);
        return n > 0;
    };
    std::uint64_t percent = 0;
    skip_spaces();
    // The bound on percent is also what makes the later cast to int lossless.
    if (!number(percent) || percent > 100 || !starts_with(rest, "% (")) {
        return std::nullopt;
    }
    rest.remove_prefix(3);
    if (!number(p.done) || !starts_with(rest, "/")) {
        return std::nullopt;
    }
    rest.remove_prefix(1);
    if (!number(p.total) || !starts_with(rest, ")")) {
        return std::nullopt;
    }
    p.percent = static_cast<int>(percent);
    return p;
}

// Cuts the text down to what follows the host, or takes it whole when no host is found, then
// strips outer slashes and lowers the case. With the configured host, "git@<host>:Acme/Docs.git"
// becomes "acme/docs". The result is not checked for shape; usable_slug does that for link_folder.
std::string repo_slug(std::string_view text)
{
    std::string s = trim(text);
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    // Trailing slashes go first, or "acme/docs.git/" would keep its suffix. For "acme/docs/.git"
    // this leaves "acme/docs/", and the slash is taken off further down.
    while (s.size() >= 4 && s.compare(s.size() - 4, 4, ".git") == 0) {
        s.resize(s.size() - 4);
    }

    const std::string host = build_settings::github_host;
    const std::string ssh_short = "git@" + host + ":";
    const std::string ssh_url = "ssh://git@" + host + "/";
    const std::string host_path = host + "/";
    std::string part;
    if (starts_with(s, ssh_short)) {
        part = s.substr(ssh_short.size());
    } else if (starts_with(s, ssh_url)) {
        part = s.substr(ssh_url.size());
    } else if (auto at = s.find(host_path); at != std::string::npos) {
        std::size_t from = at + host_path.size();
        std::size_t next = s.find(host_path, from);
        // The part ends where the host appears a second time, or at the end of the text when it
        // does not.
        part = s.substr(from, next == std::string::npos ? std::string::npos : next - from);
    } else {
        part = s;
    }

    // Nothing but slashes, or nothing at all, gives an empty slug, which link_folder answers with
    // the no-repository text.
    auto b = part.find_first_not_of('/');
    if (b == std::string::npos) {
        return {};
    }
    part = part.substr(b, part.find_last_not_of('/') - b + 1);
    // Lowers ASCII letters only, so the result does not depend on the locale and bytes of UTF-8
    // sequences stay as they are.
    std::transform(part.begin(), part.end(), part.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return part;
}

// The order matters: both refusals come before any program runs, git and gh work is done under the
// folder lock, and the configuration lock is taken after that lock is released. A failed clone or
// pull returns before anything is recorded; later troubles with ignore rules or pushing still
// leave the project linked.
Result<std::string> link_folder(AppState& state, Shell& shell, const LinkRequest& request)
{
    const std::string slug = repo_slug(request.github_repo);
    if (!usable_slug(slug)) {
        return Failure{no_repository_text};
    }
    // Every program below gets the folder as an argument; a relative one would depend on the
    // process's directory and could be read as an option.
    if (!std::filesystem::path(request.folder).is_absolute()) {
        return Failure{relative_folder_text};
    }
    const std::string& folder = request.folder;

    // The git work in the folder waits for any other in it; the configuration lock is taken
    // only once that is done.
    auto folder_guard = lock_folder(folder);
    Result<std::string> linked = std::string();
    // An existing checkout is tried first, since it is not empty and would otherwise be refused. A
    // folder with other files and no repository is refused, so a clone never mixes with the user's
    // files.
    if (git(folder, {"rev-parse", "--is-inside-work-tree"}).ok()) {
        linked = pull_checkout(slug, folder);
    } else if (holds_only_ds_store(folder)) {
        linked = clone_into(shell, slug, folder);
    } else {
        linked = Failure{not_a_checkout_text};
    }
    if (!linked.ok()) {
        return linked;
    }

    std::string message = std::move(linked).value();
    // Ignore rules are a courtesy: their failure is added to the sentence for the user and the
    // link goes on.
    GitignoreOutcome ignore = publish_os_gitignore(folder);
    if (ignore.kind == GitignoreOutcome::Kind::Error) {
        message += " Could not update .gitignore: " + ignore.text;
    } else if (ignore.kind == GitignoreOutcome::Kind::Note) {
        message += " " + ignore.text;
    }
    if (auto program = snapshot_merge_program()) {
        (void)register_snapshot_merge(folder, *program);
    }
    (void)node_cli({"seed-snapshot", folder});
    // Green means pushed: commits only this checkout has (an adopted branch ahead of its remote,
    // or the ignore rules' commit whose push failed) go out before the link says "synced".
    std::optional<PushOutcome> unpushed;
    // Runs with the folder lock still held and after the ignore rules' commit, so that commit is
    // covered too. unpushed stays empty both when there was nothing to push and when the push
    // worked.
    if (ahead_of_upstream(folder)) {
        if (auto pushed = push_catching_up(folder); !pushed.pushed) {
            unpushed = std::move(pushed);
        }
    }
    folder_guard.unlock();

    const std::string cloud_id = request.cloud_project_id.value_or("");
    // Without a cloud id the folder path makes the id, so linking /home/me/docs again gives
    // "p-/home/me/docs" again and replaces the earlier record instead of adding a second.
    const std::string identity = cloud_id.empty() ? "p-" + folder : cloud_id;

    // Shared because the promise travels to the engine in the message while the future stays here.
    // If this call gives up waiting first, fulfilling the promise later is harmless.
    auto watching = std::make_shared<std::promise<void>>();
    std::future<void> watched = watching->get_future();
    {
        // The block ends the lock before the wait below; holding it there could keep everyone else
        // from the configuration for ten seconds.
        std::lock_guard guard(state.config_lock);
        record_link(state, shell, request, folder, identity, message, unpushed,
                    std::move(watching));
    }
    // Answered only once the engine watches the folder, so no edit made right after the answer
    // is missed; a busy engine (a long cycle elsewhere) is not waited for forever, and the
    // folder's changed files are looked for when it does get to the Watch.
    if (state.engine_running) {
        (void)watched.wait_for(watch_start_wait);
    }
    return message;
}

namespace {

void record_link(AppState& state, Shell& shell, const LinkRequest& request,
                 const std::string& folder, const std::string& identity, const std::string& message,
                 const std::optional<PushOutcome>& unpushed,
                 std::shared_ptr<std::promise<void>> watching)
{
    const std::string cloud_id = request.cloud_project_id.value_or("");
    auto& projects = state.config.projects;
    Project record{identity,     request.name, folder,         request.github_repo,
                   request.team, cloud_id,     SyncMode::Auto, default_quiet_ms};
    // Looked up before the erase below, which would remove the record and invalidate the iterator.
    // An entry made by install_project has the cloud id as its id, so linking it finds it here and
    // keeps the sync mode chosen then.
    auto earlier = std::find_if(projects.begin(), projects.end(), [&](const Project& p) {
        return p.id == identity || (!cloud_id.empty() && p.cloud_project_id == cloud_id);
    });
    if (earlier != projects.end()) {
        record.sync_mode = earlier->sync_mode;
        record.debounce_ms = earlier->debounce_ms;
    }
    // Drops the record of the same project and that of any other project held in this folder, so
    // neither the id nor the folder appears twice once the new record is added.
    std::erase_if(projects,
                  [&](const Project& p) { return p.folder == folder || p.id == identity; });
    projects.push_back(record);
    save_config(state.config_path, state.config);

    // Sent after the record is in place and saved, so the engine is not asked to watch a folder
    // the configuration lacks.
    state.send(MsgWatch{folder, std::move(watching)});
    // Commits the push could not deliver keep the project pending, as after a cycle, until a
    // later cycle or scheduled pull pushes them.
    if (!unpushed) {
        set_status(state, shell, identity, "synced", message);
    } else if (unpushed->pull_failure) {
        (void)report_pull_failure(state, shell, record, *unpushed->pull_failure);
    } else {
        set_status(state, shell, identity, "pending", "Push failed: " + unpushed->text);
    }
    shell.emit("history", Json(identity));
}

} // namespace

// Checks and adds under one hold of the configuration lock, so two calls with the same id cannot
// both add it.
bool install_project(AppState& state, const std::string& id, const std::string& name,
                     const std::string& github_repo, bool team, SyncMode sync_mode)
{
    if (id.empty()) {
        return false;
    }
    std::lock_guard guard(state.config_lock);
    auto& projects = state.config.projects;
    bool known = std::any_of(projects.begin(), projects.end(),
                             [&](const Project& p) { return matches_key(p, id); });
    if (known) {
        return true;
    }
    // The id is stored as the cloud id as well, and the folder stays empty until link_folder
    // replaces this record with a linked one.
    projects.push_back(Project{id, name, "", github_repo, team, id, sync_mode, default_quiet_ms});
    save_config(state.config_path, state.config);
    return true;
}
