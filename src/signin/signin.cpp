#include "signin/signin.h"

#include "base/text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t request_buffer_size = 4096;

constexpr std::string_view response_body =
    "<!doctype html>"
    "<meta charset=\"utf-8\">"
    "<title>Lintel Docs</title>"
    "<p>Signed in. You can close this tab and return to Lintel Docs.</p>";
static_assert(response_body.size() == 130);

std::string system_error_text(int e)
{
    return std::system_category().message(e);
}

void close_socket(int fd)
{
    while (::close(fd) != 0 && errno == EINTR) {
    }
}

void serve_one(int listener, Shell& shell)
{
    int conn = -1;
    do {
        conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (conn < 0 && errno == EINTR);
    // One connection is all a listener serves; later ones are refused from here on.
    close_socket(listener);
    if (conn < 0) {
        return;
    }

    timeval timeout{};
    timeout.tv_sec = 1;
    (void)::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    char buffer[request_buffer_size] = {};
    ssize_t got = 0;
    do {
        got = ::recv(conn, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    std::string request =
        decode_utf8(std::string_view(buffer, got > 0 ? static_cast<std::size_t>(got) : 0));
    std::string code = callback_code(request);

    const std::string response = callback_response();
    (void)::send(conn, response.data(), response.size(), MSG_NOSIGNAL);

    if (!code.empty()) {
        shell.emit("desktop-auth-code", nlohmann::ordered_json(code));
        shell.toggle_panel(std::nullopt);
    }
    close_socket(conn);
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
    const unsigned port = ntohs(bound.sin_port);
    try {
        std::thread([listener, &shell] { serve_one(listener, shell); }).detach();
    } catch (const std::system_error& e) {
        close_socket(listener);
        return Failure{e.code().message()};
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}
