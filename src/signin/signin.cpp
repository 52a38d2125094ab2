#include "signin/signin.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

// The spec's buffer: the code must come within the request's first 4096 bytes.
constexpr std::size_t request_limit = 4096;
// The whole head must arrive within this time of the connection; a browser on this machine sends
// it in one go.
constexpr auto head_time = std::chrono::seconds(1);
// After answering, what the browser still sends is read and dropped for at most this long (and
// this much), so that closing does not reset the connection under the page.
constexpr auto drain_time = std::chrono::seconds(1);
constexpr std::size_t drain_limit = 1 << 20;

constexpr std::string_view response_body =
    "<!doctype html>"
    "<meta charset=\"utf-8\">"
    "<title>Lintel Docs</title>"
    "<p>Signed in. You can close this tab and return to Lintel Docs.</p>";
static_assert(response_body.size() == 130);

using Clock = std::chrono::steady_clock;

std::string system_error_text(int e)
{
    return std::system_category().message(e);
}

void close_socket(int fd)
{
    if (fd >= 0) {
        while (::close(fd) != 0 && errno == EINTR) {
        }
    }
}

// Waits until fd is readable, the deadline passes (false) or, when wake is given, wake is
// readable (false).
bool wait_readable(int fd, int wake, std::optional<Clock::time_point> deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                return false;
            }
            timeout = static_cast<int>(left);
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        int r = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || (wake >= 0 && fds[1].revents != 0)) {
            return false;
        }
        return true;
    }
}

bool head_complete(const std::string& bytes)
{
    return bytes.find("\r\n\r\n") != std::string::npos || bytes.find("\n\n") != std::string::npos;
}

// The request up to the end of its head, at most request_limit bytes, read within head_time;
// whatever arrived when one of the limits is reached.
std::string read_head(int conn)
{
    const auto deadline = Clock::now() + head_time;
    std::string bytes;
    char buffer[request_limit];
    while (bytes.size() < request_limit && !head_complete(bytes)) {
        if (!wait_readable(conn, -1, deadline)) {
            break;
        }
        ssize_t got = ::recv(conn, buffer, request_limit - bytes.size(), 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

void send_all(int conn, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::send(conn, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

// Closing a socket with unread input makes the kernel reset the connection, and a browser may
// then drop the page it was sent. So: say we are done, read until the browser closes too (or the
// limits pass, or a new sign-in ends this one), then close.
void linger_and_close(int conn, int wake)
{
    (void)::shutdown(conn, SHUT_WR);
    const auto deadline = Clock::now() + drain_time;
    std::size_t dropped = 0;
    char buffer[4096];
    while (dropped < drain_limit && wait_readable(conn, wake, deadline)) {
        ssize_t got = ::recv(conn, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        dropped += static_cast<std::size_t>(got);
    }
    close_socket(conn);
}

void serve_one(int listener, int wake, Shell& shell)
{
    int conn = -1;
    if (wait_readable(listener, wake, std::nullopt)) {
        do {
            conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        } while (conn < 0 && errno == EINTR);
    }
    // One connection is all a listener serves; later ones are refused from here on.
    close_socket(listener);
    if (conn >= 0) {
        const std::string code = callback_code(decode_utf8(read_head(conn)));
        send_all(conn, callback_response());
        if (!code.empty()) {
            shell.emit("desktop-auth-code", nlohmann::ordered_json(code));
            shell.toggle_panel(std::nullopt);
        }
        linger_and_close(conn, wake);
    }
}

// What a listener's (detached) thread shares with the next begin: the pipe that wakes it, and
// word that it has finished with everything but its own return.
struct ListenerEnd
{
    int wake[2] = {-1, -1};
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;

    ~ListenerEnd()
    {
        close_socket(wake[0]);
        close_socket(wake[1]);
    }
};

// The newest listener, if any, under its lock.
struct CurrentListener
{
    std::mutex lock;
    std::shared_ptr<ListenerEnd> end;
};

CurrentListener& current_listener()
{
    // Never destroyed: a listener thread may still run during static destruction at exit.
    static CurrentListener* current = new CurrentListener;
    return *current;
}

// Wakes the listener's thread and waits until it is done (a connection it is serving is still
// finished, within its time limits).
void end_listener(const std::shared_ptr<ListenerEnd>& end)
{
    if (!end) {
        return;
    }
    const char byte = 1;
    while (::write(end->wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    std::unique_lock guard(end->lock);
    end->changed.wait(guard, [&] { return end->ended; });
}

} // namespace

std::string callback_response()
{
    std::string response = "HTTP/1.1 200 OK\r\n"
                           "Content-Type: text/html; charset=utf-8\r\n"
                           "Content-Length: " +
                           std::to_string(response_body.size()) +
                           "\r\n"
                           "Connection: close\r\n"
                           "\r\n";
    response += response_body;
    return response;
}

std::string callback_code(std::string_view request)
{
    constexpr std::string_view marker = "code=";
    std::size_t at = request.find(marker);
    if (at == std::string_view::npos) {
        return {};
    }
    std::string_view rest = request.substr(at + marker.size());
    rest = rest.substr(0, rest.find(marker));
    rest = rest.substr(0, rest.find_first_of("& \r\n"));
    return trim(rest);
}

Result<std::string> begin_desktop_auth(Shell& shell)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return Failure{system_error_text(errno)};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0) {
        int e = errno;
        close_socket(listener);
        return Failure{system_error_text(e)};
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        int e = errno;
        close_socket(listener);
        return Failure{system_error_text(e)};
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        int e = errno;
        close_socket(listener);
        return Failure{system_error_text(e)};
    }
    const unsigned port = ntohs(bound.sin_port);
    auto end = std::make_shared<ListenerEnd>();
    end->wake[0] = wake[0];
    end->wake[1] = wake[1];

    // Only the newest sign-in can still be answered by the page; an older listener would only
    // hold a thread and a port until exit.
    CurrentListener& current = current_listener();
    std::lock_guard guard(current.lock);
    end_listener(current.end);
    current.end.reset();
    try {
        std::thread([listener, end, &shell] {
            serve_one(listener, end->wake[0], shell);
            std::lock_guard done(end->lock);
            end->ended = true;
            end->changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        close_socket(listener);
        return Failure{e.code().message()};
    }
    current.end = std::move(end);
    return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}
