/*
 * Runs jobs in order within a folder and in parallel across folders, with one detached thread per
 * busy folder. A job's completion waits in a shared list until collect() runs it on the caller's
 * thread. One lock guards the lanes and that list, and is never held while a job or completion
 * runs.
 */
#include "engine/folder_tasks.h"

#include <algorithm>
#include <thread>

namespace {

FolderTasks::Completion run_guarded(const FolderTasks::Job& job)
{
    try {
        return job();
    } catch (...) {
        // A surprise in one folder's job must not take the worker, or the engine, with it.
        return {};
    }
}

} // namespace

bool FolderTasks::Shared::all_idle() const
{
    return std::none_of(lanes.begin(), lanes.end(),
                        [](const auto& lane) { return lane.second.active; });
}

FolderTasks::~FolderTasks()
{
    // Completions still waiting are dropped, not run.
    std::unique_lock guard(shared_->lock);
    shared_->idle.wait(guard, [this] { return shared_->all_idle(); });
}

void FolderTasks::run(const std::string& folder, Job job)
{
    Job here;
    {
        std::lock_guard guard(shared_->lock);
        Lane& lane = shared_->lanes[folder];
        lane.jobs.push_back(std::move(job));
        if (lane.active) {
            return;
        }
        try {
            std::thread(work, shared_, folder).detach();
            // The new worker blocks on the lock held here, so it cannot clear the flag before this
            // sets it.
            lane.active = true;
        } catch (...) {
            // An inactive lane was empty before the push, so the last job is this one; it runs
            // below on the caller's thread.
            here = std::move(lane.jobs.back());
            lane.jobs.pop_back();
        }
    }
    if (here) {
        if (Completion done = run_guarded(here)) {
            done();
        }
    }
}

bool FolderTasks::busy(const std::string& folder) const
{
    std::lock_guard guard(shared_->lock);
    auto it = shared_->lanes.find(folder);
    return it != shared_->lanes.end() && it->second.active;
}

void FolderTasks::collect()
{
    std::vector<Completion> ended;
    {
        std::lock_guard guard(shared_->lock);
        // Swapped out so that a completion may call run() without deadlock.
        ended.swap(shared_->ended);
    }
    for (auto& done : ended) {
        done();
    }
}

void FolderTasks::settle()
{
    {
        std::unique_lock guard(shared_->lock);
        shared_->idle.wait(guard, [this] { return shared_->all_idle(); });
    }
    collect();
}

void FolderTasks::work(const std::shared_ptr<Shared>& shared, const std::string& folder)
{
    std::unique_lock guard(shared->lock);
    for (;;) {
        Lane& lane = shared->lanes[folder];
        if (lane.jobs.empty()) {
            // Cleared under the lock that saw the empty queue, so run() cannot leave a job behind
            // with no worker.
            lane.active = false;
            shared->idle.notify_all();
            return;
        }
        Job job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        guard.unlock();
        Completion done = run_guarded(job);
        guard.lock();
        if (done) {
            shared->ended.push_back(std::move(done));
        }
    }
}
