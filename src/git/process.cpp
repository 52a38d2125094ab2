#include "git/process.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

struct Pipe
{
    int read = -1;
    int write = -1;
};

void close_fd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

bool make_pipe(Pipe& p)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    p.read = fds[0];
    p.write = fds[1];
    return true;
}

// The inherited environment with the caller's variables added or replaced.
std::vector<std::string> child_environment(const ProcessSpec& spec)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        for (const auto& [key, value] : spec.env) {
            if (entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 &&
                entry[key.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            env.emplace_back(entry);
        }
    }
    for (const auto& [key, value] : spec.env) {
        env.push_back(key + "=" + value);
    }
    return env;
}

struct Child
{
    pid_t pid = -1;
    int in = -1;  // our end of the child's standard input, when the caller gives input
    int out = -1; // our ends of the output pipes, when captured
    int err = -1;
};

enum class Output { Capture, Discard };

// The child starts in a process group of its own, so a bounded run can stop everything it
// started, and with every signal at its default and none blocked: ignoring SIGPIPE is our
// choice, not the child's, and a mask set by the thread that happens to start it must not leak.
struct SpawnAttributes
{
    posix_spawnattr_t attr;
    SpawnAttributes()
    {
        posix_spawnattr_init(&attr);
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETPGROUP);
    }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Starts the child. Captured output goes to pipes; discarded output to the null device, so a
// detached child never writes between the lines of our own standard output. Returns the errno
// text when the child cannot be started.
Result<Child> start(const ProcessSpec& spec, Output output)
{
    const bool capture = output == Output::Capture;
    Pipe in, out, err;
    auto cleanup = [&] {
        close_fd(in.read);
        close_fd(in.write);
        close_fd(out.read);
        close_fd(out.write);
        close_fd(err.read);
        close_fd(err.write);
    };
    if ((spec.input && !make_pipe(in)) || (capture && (!make_pipe(out) || !make_pipe(err)))) {
        int e = errno;
        cleanup();
        return Failure{std::strerror(e)};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (spec.input) {
        posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (capture) {
        posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    if (!spec.cwd.empty()) {
        posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    }

    std::vector<std::string> argv_text;
    argv_text.push_back(spec.program);
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> env_text = child_environment(spec);
    std::vector<char*> envp;
    for (auto& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const SpawnAttributes attributes;
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, spec.program.c_str(), &actions, &attributes.attr, argv.data(),
                          envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        cleanup();
        return Failure{std::strerror(rc)};
    }
    Child child;
    child.pid = pid;
    child.in = in.write;
    child.out = out.read;
    child.err = err.read;
    return child;
}

int decode_status(int raw)
{
    if (WIFEXITED(raw)) {
        return WEXITSTATUS(raw);
    }
    return -1;
}

pid_t wait_child(pid_t pid, int* raw, int flags)
{
    for (;;) {
        pid_t r = ::waitpid(pid, raw, flags);
        if (r == -1 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

// Moves data between our pipe ends and the child for up to timeout_ms. Returns true while any
// stream is still open.
bool pump(Child& c, const std::string& input, std::size_t& written, ProcessOutput& output,
          int timeout_ms)
{
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (c.in >= 0) {
        idx_in = n;
        fds[n++] = {c.in, POLLOUT, 0};
    }
    if (c.out >= 0) {
        idx_out = n;
        fds[n++] = {c.out, POLLIN, 0};
    }
    if (c.err >= 0) {
        idx_err = n;
        fds[n++] = {c.err, POLLIN, 0};
    }
    if (n == 0) {
        return false;
    }
    int r = ::poll(fds, n, timeout_ms);
    if (r < 0) {
        return errno == EINTR;
    }
    char buffer[65536];
    auto drain = [&](int idx, int& fd, std::string& sink) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) {
            return;
        }
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            sink.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close_fd(fd);
        }
    };
    drain(idx_out, c.out, output.out);
    drain(idx_err, c.err, output.err);
    if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
            close_fd(c.in);
        } else {
            ssize_t put = ::write(c.in, input.data() + written, input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            } else if (errno != EINTR && errno != EAGAIN) {
                close_fd(c.in);
            }
            if (written >= input.size()) {
                close_fd(c.in);
            }
        }
    }
    return c.in >= 0 || c.out >= 0 || c.err >= 0;
}

void drain_available(Child& c, ProcessOutput& output)
{
    for (int* fd : {&c.out, &c.err}) {
        if (*fd < 0) {
            continue;
        }
        int flags = ::fcntl(*fd, F_GETFL);
        ::fcntl(*fd, F_SETFL, flags | O_NONBLOCK);
        char buffer[65536];
        std::string& sink = fd == &c.out ? output.out : output.err;
        for (;;) {
            ssize_t got = ::read(*fd, buffer, sizeof buffer);
            if (got > 0) {
                sink.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            if (got < 0 && errno == EINTR) {
                continue;
            }
            break;
        }
        close_fd(*fd);
    }
}

} // namespace

void ignore_sigpipe()
{
    struct sigaction sa
    {
    };
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    (void)sigaction(SIGPIPE, &sa, nullptr);
}

Result<ProcessOutput> run_process(const ProcessSpec& spec)
{
    auto started = start(spec, Output::Capture);
    if (!started.ok()) {
        return Failure{started.error()};
    }
    Child c = started.value();
    ProcessOutput output;
    std::size_t written = 0;
    const std::string input = spec.input.value_or("");
    while (pump(c, input, written, output, -1)) {
    }
    int raw = 0;
    if (wait_child(c.pid, &raw, 0) < 0) {
        return Failure{std::strerror(errno)};
    }
    output.status = decode_status(raw);
    return output;
}

Result<ProcessOutput> run_process(const ProcessSpec& spec, std::chrono::milliseconds limit,
                                  const std::function<void(std::string_view)>& on_error)
{
    using std::chrono::steady_clock;
    auto started = start(spec, Output::Capture);
    if (!started.ok()) {
        return Failure{started.error()};
    }
    Child c = started.value();
    ProcessOutput output;
    std::size_t written = 0;
    const std::string input = spec.input.value_or("");
    const auto deadline = steady_clock::now() + limit;
    // Rounded up: a child is never stopped before its limit has passed.
    auto left_ms = [&](steady_clock::time_point until) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - steady_clock::now());
        return static_cast<int>(std::max<long long>(0, left.count()));
    };
    // True once the child has exited (it is left unreaped, so its process group stays its own),
    // false when it is still running at that instant. A child whose pipes have just closed is
    // usually a few hundred microseconds from exiting (a threaded one like node longer, while
    // its other threads end), so the checks start close together and spread out.
    auto exited_by = [&](steady_clock::time_point until) {
        int pause_us = 250;
        for (;;) {
            siginfo_t info{};
            int r = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
            if (r < 0 ? errno != EINTR : info.si_pid == c.pid) {
                return true;
            }
            int left = left_ms(until);
            if (left == 0) {
                return false;
            }
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(
                std::chrono::milliseconds(left), std::chrono::microseconds(pause_us)));
            pause_us = std::min(2 * pause_us, 20000);
        }
    };
    auto reap = [&] {
        int raw = 0;
        return wait_child(c.pid, &raw, 0) == c.pid ? decode_status(raw) : -1;
    };

    std::size_t reported = 0;
    auto report = [&] {
        if (output.err.size() > reported && on_error) {
            on_error(std::string_view(output.err).substr(reported));
        }
        reported = output.err.size();
    };
    bool streams_open = true;
    while (streams_open && left_ms(deadline) > 0) {
        streams_open = pump(c, input, written, output, std::min(left_ms(deadline), 50));
        report();
        // A helper it left behind (a credential cache daemon) may hold the pipes open for
        // minutes: once the child itself has exited, what it wrote is already in them.
        if (streams_open && exited_by(steady_clock::now())) {
            drain_available(c, output);
            report();
            close_fd(c.in);
            output.status = reap();
            return output;
        }
    }
    if (!streams_open && exited_by(deadline)) {
        output.status = reap();
        return output;
    }
    // A process group of its own is stopped whole, so no helper it started is left behind.
    const pid_t target = ::getpgid(c.pid) == c.pid ? -c.pid : c.pid;
    ::kill(target, SIGTERM);
    if (!exited_by(steady_clock::now() + std::chrono::seconds(1)) || target < 0) {
        ::kill(target, SIGKILL);
    }
    (void)reap();
    drain_available(c, output);
    report();
    close_fd(c.in);
    output.status = -1;
    output.timed_out = true;
    return output;
}

bool spawn_detached(const ProcessSpec& spec)
{
    auto started = start(spec, Output::Discard);
    if (!started.ok()) {
        return false;
    }
    pid_t pid = started.value().pid;
    int in = started.value().in;
    if (in >= 0) {
        ::close(in);
    }
    try {
        std::thread([pid] {
            int raw = 0;
            wait_child(pid, &raw, 0);
        }).detach();
    } catch (...) {
        // Without a reaper the child only lingers as a zombie until we exit.
    }
    return true;
}

std::optional<ProcessOutput> bounded_output(const ProcessSpec& spec, unsigned limit_secs,
                                            const MonotonicClock& now_fn)
{
    auto now = [&] { return now_fn ? now_fn() : std::chrono::steady_clock::now(); };
    auto started = start(spec, Output::Capture);
    if (!started.ok()) {
        return std::nullopt;
    }
    Child c = started.value();
    const auto begin = now();
    const auto limit = std::chrono::seconds(limit_secs);
    ProcessOutput output;
    std::size_t written = 0;
    const std::string input = spec.input.value_or("");
    constexpr auto poll_interval = std::chrono::milliseconds(40);
    for (;;) {
        int raw = 0;
        pid_t r = wait_child(c.pid, &raw, WNOHANG);
        if (r < 0) {
            drain_available(c, output);
            close_fd(c.in);
            return std::nullopt;
        }
        if (r == c.pid) {
            // Grandchildren may still hold the pipes open: take what is there and stop.
            drain_available(c, output);
            close_fd(c.in);
            output.status = decode_status(raw);
            return output;
        }
        if (now() - begin > limit) {
            // The whole group: a wrapper script's own children would otherwise live on.
            ::kill(-c.pid, SIGKILL);
            wait_child(c.pid, &raw, 0);
            drain_available(c, output);
            close_fd(c.in);
            return std::nullopt;
        }
        // Reading while waiting keeps a chatty child from blocking on a full pipe; the poll
        // returns early on output, so pace the status checks by the clock, not by poll alone.
        const auto slice_end = std::chrono::steady_clock::now() + poll_interval;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                slice_end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            if (!pump(c, input, written, output, static_cast<int>(left.count()))) {
                std::this_thread::sleep_until(slice_end);
                break;
            }
        }
    }
}

std::string combined_text(const ProcessOutput& output)
{
    return decode_utf8(output.out) + decode_utf8(output.err);
}
