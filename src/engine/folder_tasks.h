// The engine's git work, off the engine thread and one worker per busy folder: the jobs of one
// folder run one after another, in the order given, on a thread of its own that ends once the
// folder has nothing left to do, while other folders' jobs run side by side. A git that hangs
// (until its time limit, or for good when it is no network run) therefore holds up only its own
// folder; the engine's pass goes on, and the other projects' cycles and pulls with it.
//
// A job returns what must still happen on the engine thread with its outcome (or nothing); those
// completions wait, in the order the jobs ended, until collect(). Every member is called from the
// engine thread; the workers touch only what the jobs capture.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FolderTasks
{
public:
    using Completion = std::function<void()>;
    using Job = std::function<Completion()>;

    FolderTasks() = default;
    // Waits for every job, queued or running, to end.
    ~FolderTasks();
    FolderTasks(const FolderTasks&) = delete;
    FolderTasks& operator=(const FolderTasks&) = delete;

    // Queues the job behind the folder's others. When no thread can be started it runs here.
    void run(const std::string& folder, Job job);
    // True while a job of the folder is queued or running.
    bool busy(const std::string& folder) const;
    // Runs the completions of the jobs that have ended since the last call.
    void collect();
    // Waits until no folder is busy, then collects.
    void settle();

private:
    struct Lane
    {
        std::deque<Job> jobs;
        bool active = false; // a worker is on this lane
    };
    // Shared with the workers, which are detached: the last one to let go frees it.
    struct Shared
    {
        std::mutex lock;
        std::condition_variable idle;
        std::map<std::string, Lane> lanes;
        std::vector<Completion> ended;
        bool all_idle() const;
    };

    static void work(const std::shared_ptr<Shared>& shared, const std::string& folder);

    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};
