// The lock that serialises git work in one folder. Every writer of a linked checkout takes it:
// the manual sync, the engine's cycles, pulls and fetches, linking and settling conflicts; so two
// runs in one folder wait for each other instead of failing on git's index lock, while work in
// other folders goes on. Readers that pass GIT_OPTIONAL_LOCKS=0 (indicators, history) do not
// take it.
//
// Lock order: a folder lock is taken before any AppState lock and never while one is held, and
// at most one folder lock is held at a time.
#pragma once

#include <mutex>
#include <string>

// Folders are told apart by their lexically normal path without a trailing slash. Blocks until
// the folder is free.
std::unique_lock<std::mutex> lock_folder(const std::string& folder);
// Takes the folder's lock only when it is free at once; the result does not own it otherwise.
std::unique_lock<std::mutex> try_lock_folder(const std::string& folder);
