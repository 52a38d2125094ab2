// The variable snapshot is the trigger tool's record of what each document looked like when it was
// last evaluated; both computers of a project write it, so both sides of a pull often changed it.
// Its entries are spread over shard files (.lintel/_var_snapshot/<xx>.json, each a snapshot of its
// own documents), picked by the SHA-256 of the document's path, so that an edit rewrites one
// small file rather than an entry per document; the root file .lintel/_var_snapshot.json names
// that layout (an older tool kept every entry in it). None of them is ever the user's conflict: a
// git merge driver, registered in each linked repository's own configuration (never committed),
// merges two versions of any of them document by document, and one that git still left unmerged
// (the driver could not run) is settled the same way before anything is shown to the user.
//
// No shared state; safe on any thread. Failures are plain texts for the caller to ignore.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* snapshot_path = ".lintel/_var_snapshot.json";
inline constexpr const char* snapshot_shard_folder = ".lintel/_var_snapshot";
inline constexpr unsigned snapshot_shard_count = 64;
inline constexpr const char* snapshot_merge_driver = "lintel-snapshot";
// The driver program, built and installed beside the app's executable.
inline constexpr const char* snapshot_merge_program_name = "lintel-merge-snapshot";

// Whether the path, relative to a project folder or to the top of a repository holding one, names
// a file of a variable snapshot: a root file or a shard, in any folder's .lintel.
bool is_snapshot_path(std::string_view path);

// The shard (relative to the project folder) that holds the entry of the document at this path,
// relative to the same folder.
std::string snapshot_shard_path(std::string_view document);

// The shard number `shard` (below snapshot_shard_count), relative to the project folder.
std::string snapshot_shard_file(unsigned shard);

// Three-way merge of snapshot texts, per document entry and per other top-level member: a side
// that left an entry as it was in the base takes the other side's; where both changed it, an entry
// that is still present wins over a deletion, else ours. A text that is not a snapshot counts as
// one without documents. The result is always a snapshot, written byte for byte as the tool writes
// it: keys in JavaScript's order (array indexes first, then by UTF-16 code units), two-space
// indentation and a final newline, so that the tool's next evaluation leaves it as it is. A merged
// root that says its entries are in shards (version 2) keeps none: entries an older tool's root
// held are rebuilt from the documents by the refresh after the pull, or by their next evaluation.
std::string merge_snapshots(std::string_view base, std::string_view ours, std::string_view theirs);

// The driver program beside the running executable; nothing when it is not there.
std::optional<std::filesystem::path> snapshot_merge_program();

// Registers the driver in the folder's repository: merge.lintel-snapshot.* in its local config and
// lines for the root file and the shards in its info/attributes. Changes nothing that is already
// so; a registration of the root file alone gains the shards' line.
Result<Unit> register_snapshot_merge(const std::filesystem::path& folder,
                                     const std::filesystem::path& program);

// Settles every unmerged variable snapshot file (root or shard) in the folder's repository by
// merging its index stages and staging the result. True when one was settled.
bool settle_snapshot_conflicts(const std::filesystem::path& folder);

// The same, telling as well whether the index still holds unmerged paths afterwards (other files,
// or a snapshot that could not be settled); nothing when git could not list them.
struct SnapshotSettling
{
    bool settled = false;
    std::optional<bool> unmerged_left;
};
SnapshotSettling settle_snapshot_conflicts_listing(const std::filesystem::path& folder);
