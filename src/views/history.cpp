/*
 * Turns the output of one git log run into commit records, and those records into JSON objects.
 * project_history picks a folder from the configuration, runs git there and hands the text to
 * parse_history, which walks it line by line with at most one commit open. An empty folder and a
 * failed git run both end as an empty list, so the caller gets no error to handle.
 */
#include "views/history.h"

#include "git/git.h"

#include <mutex>

namespace {

// git writes this byte for each %x1f in the log format; finding one is what tells a header line
// from a file name.
constexpr char unit_separator = '\x1f';

} // namespace

Json to_json(const GitCommit& commit)
{
    Json j = Json::object();
    j["sha"] = commit.sha;
    j["author"] = commit.author;
    j["email"] = commit.email;
    j["timestamp"] = commit.timestamp;
    j["summary"] = commit.summary;
    j["files"] = commit.files;
    return j;
}

std::vector<GitCommit> parse_history(const std::string& text)
{
    std::vector<GitCommit> result;
    std::optional<GitCommit> current;
    // The reset is needed because an optional still holds a value after that value has been moved
    // out.
    auto finish = [&] {
        if (current) {
            result.push_back(std::move(*current));
            current.reset();
        }
    };
    for (std::string_view line : split_lines(text)) {
        if (line.empty()) {
            finish();
            continue;
        }
        // File names with no open commit, as after a dropped header, are skipped.
        if (line.find(unit_separator) == std::string_view::npos) {
            if (current) {
                current->files.emplace_back(line);
            }
            continue;
        }
        // A header may follow another with no blank line between, so the earlier commit is closed
        // here too.
        finish();
        std::vector<std::string_view> parts;
        std::size_t from = 0;
        for (;;) {
            std::size_t at = line.find(unit_separator, from);
            if (at == std::string_view::npos) {
                parts.push_back(line.substr(from));
                break;
            }
            parts.push_back(line.substr(from, at - from));
            from = at + 1;
        }
        if (parts.size() < 5) {
            continue;
        }
        GitCommit commit;
        commit.sha = parts[0];
        commit.author = parts[1];
        commit.email = parts[2];
        commit.timestamp = parts[3];
        // The subject is everything after the fourth separator, separators and all.
        std::size_t subject_at = static_cast<std::size_t>(parts[4].data() - line.data());
        commit.summary = line.substr(subject_at);
        current = std::move(commit);
    }
    finish();
    return result;
}

std::vector<GitCommit> project_history(AppState& state, const std::optional<std::string>& key)
{
    // Only the folder is read under the configuration lock: git runs without it, so a slow log
    // never holds up the commands that change the configuration.
    std::string folder;
    {
        std::lock_guard guard(state.config_lock);
        for (const Project& p : state.config.projects) {
            // Without a key the first project is taken even if its folder is empty; later ones are
            // not tried.
            if (!key || matches_key(p, *key)) {
                folder = p.folder;
                break;
            }
        }
    }
    if (folder.empty()) {
        return {};
    }
    auto log = git(folder, {"log", "-n", "40", "--pretty=format:%H%x1f%an%x1f%ae%x1f%aI%x1f%s",
                            "--name-only"});
    if (!log.ok()) {
        return {};
    }
    return parse_history(log.value());
}
