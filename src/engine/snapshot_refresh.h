// The variable snapshot after a pull or a settled conflict. The merge driver merges two snapshots
// entry by entry without seeing the documents, so a merged snapshot can keep the entry of a
// document the other side renamed or deleted, or the hash of a text that git merged or that the
// user kept when settling, which neither side evaluated. Each later evaluation then mends one
// entry at a time, on both computers in turn, and every mend is a commit of its own.
//
// So once a pull or a settled conflict has left HEAD ahead of the upstream, the entries of what
// this side brought (the documents and entries where HEAD differs from the upstream) are checked
// against the documents of the commit at HEAD, and those that disagree are written by the
// trigger tool from the committed documents (in a scratch folder, never the work tree, so that
// edits not yet committed are evaluated with their own cycle) and committed at once. What the
// upstream holds as it was pushed is left alone: an entry of a document edited elsewhere and not
// evaluated yet still differs, so that document's next evaluation still fires its triggers. The
// tool writes the same bytes for the same commit on any computer. Only the shards that differ
// from the upstream's and those of the documents that do are read, and only the shards of the
// entries mended are written (a root that held every entry, which the tool moves into the
// shards, is written with all of them).
//
// Callers hold the folder's lock; safe from any thread. Failures are never reported: the check is
// made again after the next pull.
#pragma once

#include <filesystem>

inline constexpr const char* snapshot_commit_message = "lintel: refresh the variable snapshot";

// Makes the committed snapshot describe the documents of the commit at HEAD where HEAD differs
// from the upstream. True when it committed a mended snapshot (snapshot_commit_message), which
// is then to be pushed. Nothing is done while a rebase or merge is stopped, or while a file of
// the snapshot to be written differs in the work tree from the committed one.
bool refresh_snapshot(const std::filesystem::path& folder);
