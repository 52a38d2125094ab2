/*
 * Converts the configuration records to and from JSON and keeps them in a file. Reading goes from
 * load_config through parse_json_strict to read_config, where Fields and field take each record's
 * values in a fixed order and keep the first error. load_config then clamps the quiet periods,
 * fills settings a project lacks from the preferences and saves if it filled any. save_config
 * writes a temporary file named after the process and renames it into place; load_config removes
 * those left by dead processes. The to_json functions write keys in the order the readers ask for
 * them.
 */
#include "config/config.h"

#include "base/file.h"
#include "base/text.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

Failure invalid_type(const Json& v, const char* expected)
{
    return Failure{"invalid type: " + describe_json(v) + ", expected " + expected};
}

Result<std::string> read_text(const Json& v)
{
    if (!v.is_string()) {
        return invalid_type(v, "a string");
    }
    return v.get<std::string>();
}

Result<bool> read_bool(const Json& v)
{
    if (!v.is_boolean()) {
        return invalid_type(v, "a boolean");
    }
    return v.get<bool>();
}

// Walks a record given as an object (by key) or as an array (by position, declaration order).
class Fields
{
public:
    // Holds a reference to v, so the JSON must outlive this object. count must match the number of
    // field calls that follow.
    Fields(const Json& v, const char* record, std::size_t count)
        : v_(v), record_(record), count_(count)
    {
    }
    Result<Unit> shape() const
    {
        if (v_.is_object()) {
            return Unit{};
        }
        if (v_.is_array()) {
            // Only too many elements are refused here. A shorter array passes, and the first
            // required field it lacks is reported through missing; absent optional ones keep their
            // defaults.
            if (v_.size() > count_) {
                return Failure{"invalid length " + std::to_string(v_.size()) + ", expected " +
                               record_ + " with " + std::to_string(count_) + " elements"};
            }
            return Unit{};
        }
        return invalid_type(v_, (std::string("struct ") + record_).c_str());
    }
    // The value of the next field, or null when it is absent.
    const Json* next(const char* name)
    {
        // Matters only for arrays: there the name is ignored, so the calls must come in
        // declaration order with none left out.
        std::size_t index = index_++;
        if (v_.is_object()) {
            auto it = v_.find(name);
            return it == v_.end() ? nullptr : &*it;
        }
        return index < v_.size() ? &v_[index] : nullptr;
    }
    Failure missing(const char* name) const
    {
        if (v_.is_array()) {
            return Failure{"invalid length " + std::to_string(v_.size()) + ", expected " + record_ +
                           " with " + std::to_string(count_) + " elements"};
        }
        return Failure{std::string("missing field `") + name + "`"};
    }

private:
    const Json& v_;
    const char* record_;
    std::size_t count_;
    std::size_t index_ = 0;
};

// Reads one field into out. Required fields fail when absent; optional ones keep out as it is.
template <typename T, typename Reader>
bool field(Fields& f, const char* name, bool required, Reader reader, T& out, std::string& error)
{
    // After the first failure each later call does nothing, so callers can list their fields
    // without checking each result and report the error once at the end.
    if (!error.empty()) {
        return false;
    }
    const Json* v = f.next(name);
    if (!v) {
        if (required) {
            error = f.missing(name).text;
            return false;
        }
        return true;
    }
    // A key present with null is not absent: the reader gets the null, and those used here refuse
    // it. On failure out is left untouched.
    auto r = reader(*v);
    if (!r.ok()) {
        error = r.error();
        return false;
    }
    out = r.value();
    return true;
}

bool write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // write may take only part of the bytes, or be interrupted before taking any; both cases
        // carry on from done.
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file a path finally names: symbolic links followed, a relative one from its own folder. A
// config.json kept elsewhere through a link is written there, and the link stays a link.
std::filesystem::path link_target(const std::filesystem::path& path)
{
    std::filesystem::path p = path;
    // The limit ends a loop of links, returning the path reached by then. A link to a missing file
    // gives that missing path, so a save creates the target.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) {
            return p;
        }
        std::filesystem::path target = std::filesystem::read_symlink(p, ec);
        if (ec) {
            return p;
        }
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

const std::string temp_marker = ".tmp-";

std::filesystem::path temp_path(const std::filesystem::path& file, pid_t pid)
{
    std::filesystem::path tmp = file;
    tmp += temp_marker + std::to_string(pid);
    return tmp;
}

// Removes the temp files of writers that were killed before their rename: those whose process no
// longer runs (or whose number is now ours, from an earlier life). Another live writer's stays.
void remove_stale_temp_files(const std::filesystem::path& file)
{
    const std::string prefix = file.filename().string() + temp_marker;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(
             file.parent_path().empty() ? "." : file.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        const std::string digits = name.substr(prefix.size());
        // The name is longer than the prefix, so digits is not empty, and at most nine digits (up
        // to 999999999) fit a 32-bit pid_t; stol therefore cannot throw.
        if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(digits));
        // Signal 0 only tests whether the process exists. ESRCH means it does not; another error,
        // such as EPERM for another user's process, leaves the file in place.
        if (pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH)) {
            std::error_code ignored;
            std::filesystem::remove(entry.path(), ignored);
        }
    }
}

} // namespace

std::string describe_json(const Json& v)
{
    switch (v.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
        // short_prefix repairs the UTF-8 first, since dump throws on invalid bytes by default;
        // dump then adds the quotes and escapes.
        return "string " + Json(short_prefix(v.get_ref<const std::string&>())).dump();
    case Json::value_t::number_integer:
        return "integer `" + v.dump() + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
        return "floating point `" + v.dump() + "`";
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::uint64_t clamp_quiet_ms(std::uint64_t ms)
{
    if (ms <= min_quiet_ms) {
        return min_quiet_ms;
    }
    if (ms > max_quiet_ms) {
        return max_quiet_ms;
    }
    return ms;
}

const char* sync_mode_text(SyncMode mode)
{
    return mode == SyncMode::Manual ? "manual" : "auto";
}

Json to_json(const Preferences& p)
{
    // Json keeps keys in the order they are inserted, so the order of these lines is the order in
    // the file.
    Json j = Json::object();
    j["debounce_ms"] = p.debounce_ms;
    j["pull_interval_secs"] = p.pull_interval_secs;
    j["run_on_startup"] = p.run_on_startup;
    j["sync_mode"] = sync_mode_text(p.sync_mode);
    j["invoke_url"] = p.invoke_url;
    j["owner_name"] = p.owner_name;
    j["owner_email"] = p.owner_email;
    return j;
}

Json to_json(const Project& p)
{
    Json j = Json::object();
    j["id"] = p.id;
    j["name"] = p.name;
    j["folder"] = p.folder;
    j["github_repo"] = p.github_repo;
    j["team"] = p.team;
    j["cloud_project_id"] = p.cloud_project_id;
    j["sync_mode"] = sync_mode_text(p.sync_mode);
    j["debounce_ms"] = p.debounce_ms;
    return j;
}

Json to_json(const Config& c)
{
    Json j = Json::object();
    j["preferences"] = to_json(c.preferences);
    Json list = Json::array();
    for (const auto& p : c.projects) {
        list.push_back(to_json(p));
    }
    j["projects"] = std::move(list);
    return j;
}

Result<SyncMode> read_sync_mode(const Json& v)
{
    if (!v.is_string()) {
        return invalid_type(v, "`auto` or `manual`");
    }
    const auto& s = v.get_ref<const std::string&>();
    if (s == "auto") {
        return SyncMode::Auto;
    }
    if (s == "manual") {
        return SyncMode::Manual;
    }
    return Failure{"unknown variant `" + short_prefix(s) + "`, expected `auto` or `manual`"};
}

Result<std::uint64_t> read_u64(const Json& v)
{
    if (v.is_number_unsigned()) {
        return v.get<std::uint64_t>();
    }
    // The unsigned case must be tested first, as is_number_integer is true for it as well. What is
    // left is a signed value: -5 gives "invalid value: integer `-5`, expected u64", while 1.5
    // falls through to "invalid type".
    if (v.is_number_integer()) {
        return Failure{"invalid value: " + describe_json(v) + ", expected u64"};
    }
    return invalid_type(v, "u64");
}

Result<Preferences> read_preferences(const Json& v)
{
    Fields f(v, "struct Preferences", 7);
    if (auto s = f.shape(); !s.ok()) {
        return Failure{s.error()};
    }
    Preferences p;
    std::string e;
    field(f, "debounce_ms", true, read_u64, p.debounce_ms, e);
    field(f, "pull_interval_secs", true, read_u64, p.pull_interval_secs, e);
    field(f, "run_on_startup", true, read_bool, p.run_on_startup, e);
    field(f, "sync_mode", false, read_sync_mode, p.sync_mode, e);
    field(f, "invoke_url", false, read_text, p.invoke_url, e);
    field(f, "owner_name", false, read_text, p.owner_name, e);
    field(f, "owner_email", false, read_text, p.owner_email, e);
    if (!e.empty()) {
        return Failure{e};
    }
    return p;
}

Result<Project> read_project(const Json& v)
{
    Fields f(v, "struct Project", 8);
    if (auto s = f.shape(); !s.ok()) {
        return Failure{s.error()};
    }
    Project p;
    std::string e;
    field(f, "id", true, read_text, p.id, e);
    field(f, "name", true, read_text, p.name, e);
    field(f, "folder", true, read_text, p.folder, e);
    field(f, "github_repo", true, read_text, p.github_repo, e);
    field(f, "team", true, read_bool, p.team, e);
    field(f, "cloud_project_id", false, read_text, p.cloud_project_id, e);
    field(f, "sync_mode", false, read_sync_mode, p.sync_mode, e);
    field(f, "debounce_ms", false, read_u64, p.debounce_ms, e);
    if (!e.empty()) {
        return Failure{e};
    }
    return p;
}

Result<Config> read_config(const Json& v)
{
    Fields f(v, "struct Config", 2);
    if (auto s = f.shape(); !s.ok()) {
        return Failure{s.error()};
    }
    Config c;
    std::string e;
    field(f, "preferences", true, read_preferences, c.preferences, e);
    auto read_list = [](const Json& list) -> Result<std::vector<Project>> {
        if (!list.is_array()) {
            return invalid_type(list, "a sequence");
        }
        std::vector<Project> out;
        for (const auto& item : list) {
            // One bad project fails the whole list and so the whole config; load_config then
            // returns the defaults, not the projects that could be read.
            auto p = read_project(item);
            if (!p.ok()) {
                return Failure{p.error()};
            }
            out.push_back(p.value());
        }
        return out;
    };
    field(f, "projects", true, read_list, c.projects, e);
    if (!e.empty()) {
        return Failure{e};
    }
    return c;
}

std::string config_file_text(const Config& config)
{
    // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    return to_json(config).dump(2, ' ', false, Json::error_handler_t::replace);
}

Config load_config(const std::filesystem::path& path)
{
    // Temporary files lie beside the file that a link finally names, so the link is followed
    // before looking for them.
    remove_stale_temp_files(link_target(path));
    const auto text = read_file(path);
    if (!text) {
        return Config{};
    }
    auto json = parse_json_strict(*text);
    if (!json.ok()) {
        return Config{};
    }
    auto parsed = read_config(json.value());
    if (!parsed.ok()) {
        return Config{};
    }
    Config config = std::move(parsed).value();
    // Clamped before the loop below, since projects without a quiet period of their own take this
    // value: 5000 in the file becomes 30000 for them too. Clamping alone does not cause a rewrite.
    const std::uint64_t global_quiet = clamp_quiet_ms(config.preferences.debounce_ms);
    config.preferences.debounce_ms = global_quiet;

    // The raw entries tell which keys each project really had in the file.
    const Json* raw = nullptr;
    const Json& root = json.value();
    if (root.is_object()) {
        auto it = root.find("projects");
        if (it != root.end() && it->is_array()) {
            raw = &*it;
        }
    }
    if (config.projects.empty()) {
        return config;
    }
    // The first raw entry for each id, so migration stays linear in the number of projects.
    std::unordered_map<std::string, const Json*> first_entry;
    if (raw) {
        for (const auto& e : *raw) {
            if (e.is_object()) {
                auto id = e.find("id");
                if (id != e.end() && id->is_string()) {
                    // emplace keeps an existing entry, so of two projects with the same id the
                    // first one's keys decide for both. The pointers reach into json, which must
                    // stay unchanged through the loop below.
                    first_entry.emplace(id->get<std::string>(), &e);
                }
            }
        }
    }
    bool rewrite = false;
    for (auto& p : config.projects) {
        auto found = first_entry.find(p.id);
        const Json* entry = found == first_entry.end() ? nullptr : found->second;
        // No object with this id was found, as when the project is written as an array, so both
        // settings come from the preferences. The rewrite stores the project as an object.
        if (!entry) {
            p.sync_mode = config.preferences.sync_mode;
            p.debounce_ms = global_quiet;
            rewrite = true;
            continue;
        }
        // Reading left the record's default in p, which looks the same as a value given in the
        // file; only the raw entry shows that the key was absent.
        if (!entry->contains("sync_mode")) {
            p.sync_mode = config.preferences.sync_mode;
            rewrite = true;
        }
        if (entry->contains("debounce_ms")) {
            p.debounce_ms = clamp_quiet_ms(p.debounce_ms);
        } else {
            p.debounce_ms = global_quiet;
            rewrite = true;
        }
    }
    // Once saved, both keys are there for every project, and the next load has nothing to fill in.
    if (rewrite) {
        save_config(path, config);
    }
    return config;
}

void save_config(const std::filesystem::path& path, const Config& config)
{
    const std::filesystem::path file = link_target(path);
    std::error_code ec;
    if (file.has_parent_path()) {
        std::filesystem::create_directories(file.parent_path(), ec);
    }
    const std::string text = config_file_text(config);
    // Written beside the file and renamed over it, so a crash or a full disk leaves either the
    // old file or the new one, never half of one. The new file keeps the old one's mode.
    const std::filesystem::path tmp = temp_path(file, ::getpid());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return;
    }
    struct stat old
    {
    };
    // On a first save there is no old file, and the mode stays 0666 less the umask. The mask 07777
    // keeps the permission bits and drops the file type.
    if (::stat(file.c_str(), &old) == 0) {
        (void)::fchmod(fd, old.st_mode & 07777);
    }
    // fsync comes before the rename, so that the new name does not reach the disk ahead of the
    // data.
    bool good = write_all(fd, text) && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write; it can itself report a late
    // write error, which also stops the rename.
    good = ::close(fd) == 0 && good;
    if (!good || ::rename(tmp.c_str(), file.c_str()) != 0) {
        ::unlink(tmp.c_str());
    }
}
