#include "engine/snapshot_merge.h"

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "engine/git_dir.h"
#include "engine/journal.h"
#include "git/git.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

namespace {

// std::map-backed: keys in the order of their bytes, which is not the order the tool writes.
using SortedJson = nlohmann::json;

// The root file's line first: a repository registered before the shards has that one only.
constexpr const char* attributes_lines[] = {
    "**/.lintel/_var_snapshot.json merge=lintel-snapshot",
    "**/.lintel/_var_snapshot/*.json merge=lintel-snapshot",
};

// Whether the path is `name` itself or ends in "/" followed by it.
bool names_tail(std::string_view path, std::string_view name)
{
    return path == name || (path.size() > name.size() && path.ends_with(name) &&
                            path[path.size() - name.size() - 1] == '/');
}

SortedJson parse_object(std::string_view text)
{
    // A damaged, missing or absurdly deep side counts as empty; the tool starts such a snapshot
    // afresh too.
    auto parsed = parse_sorted_json(text);
    if (parsed.ok() && parsed.value().is_object()) {
        return std::move(parsed).value();
    }
    return SortedJson::object();
}

SortedJson member(const SortedJson& object, const std::string& key)
{
    auto it = object.find(key);
    return it == object.end() ? SortedJson() : *it;
}

// One entry of a three-way merge; a discarded value stands for "absent".
std::optional<SortedJson> merge_entry(const std::optional<SortedJson>& base,
                                      const std::optional<SortedJson>& ours,
                                      const std::optional<SortedJson>& theirs)
{
    if (ours == theirs) {
        return ours;
    }
    if (ours == base) {
        return theirs;
    }
    if (theirs == base) {
        return ours;
    }
    return ours ? ours : theirs;
}

std::optional<SortedJson> entry_of(const SortedJson& object, const std::string& key)
{
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto it = object.find(key);
    if (it == object.end()) {
        return std::nullopt;
    }
    return *it;
}

SortedJson merge_objects(const SortedJson& base, const SortedJson& ours, const SortedJson& theirs,
                         const std::string& skip)
{
    std::set<std::string> keys;
    for (const SortedJson* j : {&base, &ours, &theirs}) {
        if (j->is_object()) {
            for (auto it = j->begin(); it != j->end(); ++it) {
                keys.insert(it.key());
            }
        }
    }
    SortedJson out = SortedJson::object();
    for (const auto& key : keys) {
        if (key == skip) {
            continue;
        }
        if (auto v = merge_entry(entry_of(base, key), entry_of(ours, key), entry_of(theirs, key))) {
            out[key] = *v;
        }
    }
    return out;
}

// Whether a key is an array index, which JavaScript keeps ahead of every other key of an object.
bool is_array_index(const std::string& key)
{
    if (key.empty() || key.size() > 10 || (key.size() > 1 && key.front() == '0')) {
        return false;
    }
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value < 0xFFFFFFFFULL;
}

// The key's UTF-16 code units, a malformed UTF-8 sequence read as U+FFFD.
std::u16string utf16_of(const std::string& key)
{
    std::u16string out;
    std::size_t i = 0;
    while (i < key.size()) {
        const auto lead = static_cast<unsigned char>(key[i]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
        char32_t cp = length == 1   ? lead
                      : length == 2 ? lead & 0x1F
                      : length == 3 ? lead & 0x0F
                                    : lead & 0x07;
        bool valid = length != 0 && i + length <= key.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(key[i + k]);
            valid = (next & 0xC0) == 0x80;
            cp = (cp << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && cp >= smallest[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
        if (!valid) {
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += length;
    }
    return out;
}

// A key as the trigger tool orders it: JavaScript's order puts array indexes first, by value,
// then the others by their UTF-16 code units. A merge written in any other order (a std::map's
// bytes) would be rewritten by the tool's next evaluation, and that rewrite is a change git
// commits.
struct ToolKey
{
    const std::string* key;
    const SortedJson* value;
    bool index;
    std::u16string units; // only for keys that are no index
};

bool tool_key_less(const ToolKey& a, const ToolKey& b)
{
    if (a.index && b.index) {
        return a.key->size() != b.key->size() ? a.key->size() < b.key->size() : *a.key < *b.key;
    }
    if (a.index != b.index) {
        return a.index;
    }
    return a.units < b.units;
}

nlohmann::ordered_json in_tool_order(const SortedJson& value)
{
    if (value.is_array()) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& element : value) {
            out.push_back(in_tool_order(element));
        }
        return out;
    }
    if (!value.is_object()) {
        return nlohmann::ordered_json(value);
    }
    // Each key's code units once, not at every comparison: the documents object holds one key
    // per document.
    std::vector<ToolKey> keys;
    keys.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) {
        const bool index = is_array_index(it.key());
        keys.push_back(
            ToolKey{&it.key(), &it.value(), index, index ? std::u16string() : utf16_of(it.key())});
    }
    std::sort(keys.begin(), keys.end(), tool_key_less);
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // The keys are distinct, so they are appended as they are: the ordered object's own insertion
    // looks through every key already there, which for thousands of documents costs more than
    // all the rest of a merge.
    auto& members = static_cast<std::vector<std::pair<const std::string, nlohmann::ordered_json>>&>(
        out.get_ref<nlohmann::ordered_json::object_t&>());
    members.reserve(keys.size());
    for (const auto& k : keys) {
        members.emplace_back(*k.key, in_tool_order(*k.value));
    }
    return out;
}

// "'…'" for sh, which git runs the driver through.
std::string shell_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The driver's settings in the repository's own config, read with one run: key as git prints it
// -> value. Empty when none is set, or when there is no repository (setting them then says why).
std::map<std::string, std::string> local_settings(const std::filesystem::path& folder,
                                                  const std::string& section)
{
    std::string pattern = "^";
    for (char c : section) {
        if (c == '.') {
            pattern += '\\';
        }
        pattern += c;
    }
    pattern += "\\.";
    std::map<std::string, std::string> out;
    auto listed = git(folder, {"config", "--local", "--get-regexp", pattern});
    if (!listed.ok()) {
        return out;
    }
    for (std::string_view line : split_lines(listed.value())) {
        const auto space = line.find(' ');
        const std::string_view key = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        out.emplace(std::string(key), trim(value));
    }
    return out;
}

// Whether the repository's own config file already holds each wanted key of the section
// ("merge.<driver>") with exactly that value, read from the file without running git. False when
// a key is missing or different, and whenever the file says anything git might read otherwise
// (includes, quoting, escapes, comments, continued lines, repeated keys, the section spelt
// another way), so that git then reads and writes it as before.
bool config_file_holds(const std::filesystem::path& folder, std::string_view subsection,
                       const std::vector<std::pair<std::string, std::string>>& wanted)
{
    if (std::getenv("GIT_CONFIG") || std::getenv("GIT_DIR")) {
        return false;
    }
    const auto git_dir = state_folder(folder);
    if (!git_dir) {
        return false;
    }
    const auto text = read_file(common_state_folder(*git_dir) / "config");
    if (!text) {
        return false;
    }
    const std::string header = "[merge \"" + std::string(subsection) + "\"]";
    auto lowered = [](std::string_view t) {
        std::string out(t);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    };
    std::map<std::string, std::string> found;
    bool inside = false;
    for (std::string_view raw : split_lines(*text)) {
        const std::string line = trim(raw);
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        if (line.back() == '\\') {
            return false;
        }
        if (line.front() == '[') {
            const std::string folded = lowered(line);
            if (folded.find("include") != std::string::npos ||
                (folded.find(lowered(subsection)) != std::string::npos && line != header)) {
                return false;
            }
            inside = line == header;
            continue;
        }
        if (!inside) {
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) {
            return false;
        }
        const std::string key = lowered(trim(std::string_view(line).substr(0, equals)));
        const std::string value = trim(std::string_view(line).substr(equals + 1));
        if (key.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-") != std::string::npos ||
            value.find_first_of("\"\\#;\t\r\v\f") != std::string::npos ||
            !found.emplace(key, value).second) {
            return false;
        }
    }
    for (const auto& [key, value] : wanted) {
        if (auto it = found.find(key); it == found.end() || it->second != value) {
            return false;
        }
    }
    return true;
}

Result<Unit> set_local(const std::filesystem::path& folder,
                       const std::map<std::string, std::string>& current, const std::string& key,
                       const std::string& value)
{
    if (auto it = current.find(key); it != current.end() && it->second == value) {
        return Unit{};
    }
    auto set = git(folder, {"config", "--local", key, value});
    if (!set.ok()) {
        return Failure{set.error()};
    }
    return Unit{};
}

// The repository's info/attributes file (in the common git dir, shared by linked work trees),
// found without running git where the folder's git dir is known.
std::optional<std::filesystem::path> attributes_file(const std::filesystem::path& folder)
{
    const auto git_dir = state_folder(folder);
    if (!git_dir) {
        return std::nullopt;
    }
    std::filesystem::path common = *git_dir;
    if (auto named = read_file(*git_dir / "commondir")) {
        std::filesystem::path path(trim(*named));
        common = path.is_absolute() ? path : *git_dir / path;
    }
    return common / "info" / "attributes";
}

} // namespace

bool is_snapshot_path(std::string_view path)
{
    if (names_tail(path, snapshot_path)) {
        return true;
    }
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return false;
    }
    const std::string_view name = path.substr(slash + 1);
    return name.size() > 5 && name.ends_with(".json") &&
           names_tail(path.substr(0, slash), snapshot_shard_folder);
}

std::string snapshot_shard_path(std::string_view document)
{
    // The first byte of the hash, as its two hex digits, folded onto the shards.
    const std::string hash = hash_bytes(document);
    unsigned first = 0;
    for (char c : hash.substr(0, 2)) {
        first = first * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return snapshot_shard_file(first % snapshot_shard_count);
}

std::string snapshot_shard_file(unsigned shard)
{
    // Its low byte as two hex digits.
    const char byte = static_cast<char>(shard & 0xff);
    return std::string(snapshot_shard_folder) + "/" + hex_digits(std::string_view(&byte, 1)) +
           ".json";
}

std::string merge_snapshots(std::string_view base_text, std::string_view ours_text,
                            std::string_view theirs_text)
{
    try {
        const SortedJson base = parse_object(base_text);
        const SortedJson ours = parse_object(ours_text);
        const SortedJson theirs = parse_object(theirs_text);
        SortedJson out = merge_objects(base, ours, theirs, "documents");
        if (auto version = out.find("version"); version != out.end() && *version == 2) {
            // The root of a sharded snapshot: its entries are in the shards, merged on their own.
            return in_tool_order(out).dump(2, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace) +
                   "\n";
        }
        SortedJson docs = merge_objects(member(base, "documents"), member(ours, "documents"),
                                        member(theirs, "documents"), "");
        out["documents"] = std::move(docs);
        if (!out.contains("version")) {
            out["version"] = 1;
        }
        return in_tool_order(out).dump(2, ' ', false,
                                       nlohmann::ordered_json::error_handler_t::replace) +
               "\n";
    } catch (const std::exception&) {
        return "{\n  \"documents\": {},\n  \"version\": 1\n}\n";
    }
}

std::optional<std::filesystem::path> snapshot_merge_program()
{
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    auto program = exe.parent_path() / snapshot_merge_program_name;
    if (!std::filesystem::is_regular_file(program, ec)) {
        return std::nullopt;
    }
    return program;
}

Result<Unit> register_snapshot_merge(const std::filesystem::path& folder,
                                     const std::filesystem::path& program)
{
    const std::string section = std::string("merge.") + snapshot_merge_driver;
    // %O base, %A ours (the result goes there), %B theirs.
    const std::vector<std::pair<std::string, std::string>> wanted = {
        {"name", "Lintel Docs variable snapshot"},
        {"driver", shell_quoted(program.string()) + " %O %A %B"},
    };
    // Registered before, as nearly always: nothing to ask git.
    if (!config_file_holds(folder, snapshot_merge_driver, wanted)) {
        const auto current = local_settings(folder, section);
        for (const auto& [key, value] : wanted) {
            if (auto r = set_local(folder, current, section + "." + key, value); !r.ok()) {
                return r;
            }
        }
    }
    const auto where = attributes_file(folder);
    if (!where) {
        return Failure{"The repository's attributes file was not found."};
    }
    const std::filesystem::path& attributes = *where;
    std::string text = read_file(attributes).value_or("");
    std::string missing;
    for (const char* wanted : attributes_lines) {
        bool present = false;
        for (std::string_view line : split_lines(text)) {
            present = present || trim(line) == wanted;
        }
        if (!present) {
            missing += std::string(wanted) + "\n";
        }
    }
    if (missing.empty()) {
        return Unit{};
    }
    std::error_code ec;
    std::filesystem::create_directories(attributes.parent_path(), ec);
    std::ofstream out(attributes, std::ios::binary | std::ios::app);
    if (!text.empty() && text.back() != '\n') {
        out << '\n';
    }
    out << missing;
    if (!out.flush()) {
        return Failure{"Could not write " + attributes.string() + "."};
    }
    return Unit{};
}

SnapshotSettling settle_snapshot_conflicts_listing(const std::filesystem::path& folder)
{
    SnapshotSettling out;
    // After most pulls the index says at once that nothing is unmerged.
    if (auto dir = state_folder(folder); dir && index_has_unmerged(*dir) == false) {
        out.unmerged_left = false;
        return out;
    }
    auto unmerged = git(folder, {"ls-files", "-u", "-z"});
    if (!unmerged.ok()) {
        return out;
    }
    // "mode sha stage\tpath" per entry, paths relative to the top of the work tree.
    std::set<std::string> paths;
    bool others = false;
    std::string_view rest = unmerged.value();
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string_view entry = rest.substr(0, nul);
        rest.remove_prefix(nul == std::string_view::npos ? rest.size() : nul + 1);
        auto tab = entry.find('\t');
        if (tab == std::string_view::npos) {
            continue;
        }
        std::string_view path = entry.substr(tab + 1);
        if (is_snapshot_path(path)) {
            paths.emplace(path);
        } else {
            others = true;
        }
    }
    out.unmerged_left = others || !paths.empty();
    if (paths.empty()) {
        return out;
    }
    auto top = git_line(folder, {"rev-parse", "--show-toplevel"});
    if (!top) {
        return out;
    }
    std::size_t settled = 0;
    for (const auto& rel : paths) {
        // Paths from the top; a folder inside a bigger repository is not its top.
        auto read_stage = [&](char n) -> std::string {
            auto r = git(*top, {"show", std::string(":") + n + ":" + rel});
            return r.ok() ? r.value() : std::string();
        };
        const std::string merged =
            merge_snapshots(read_stage('1'), read_stage('2'), read_stage('3'));
        const std::filesystem::path file = std::filesystem::path(*top) / rel;
        {
            std::ofstream out_file(file, std::ios::binary | std::ios::trunc);
            out_file << merged;
            if (!out_file.flush()) {
                continue;
            }
        }
        if (git(*top, {"--literal-pathspecs", "add", "--", rel}).ok()) {
            ++settled;
        }
    }
    out.settled = settled > 0;
    out.unmerged_left = others || settled < paths.size();
    return out;
}

bool settle_snapshot_conflicts(const std::filesystem::path& folder)
{
    return settle_snapshot_conflicts_listing(folder).settled;
}
