/*
 * Drives the sign-in listener over real loopback sockets and checks both the page it answers with
 * and the calls it makes on the shell. A typical test clears the shared recording shell, starts a
 * listener through begin(), sends a request with round_trip() and then looks at the recorded
 * calls. Reading until the connection closes is what makes that look reliable, so the calls must
 * not be inspected before round_trip() has returned. The shell lives across tests, which is why it
 * is cleared before a listener starts. The parsing test needs no socket, and the last test goes
 * through the headless host and reads its output lines instead.
 */
#include "fixture.h"
#include "recording_shell.h"
#include "signin/signin.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

// Listener threads keep a reference to the shell until they end; it outlives them all.
RecordingShell& shell()
{
    // Never deleted, so no destructor runs at process exit while a listener thread may still hold
    // the reference.
    static RecordingShell* s = new RecordingShell;
    return *s;
}

// Compared byte for byte. The length 130 is 63 bytes for the first body line plus 67 for the
// second, so a change of the text needs a new number here too.
const std::string expected_response =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 130\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><meta charset=\"utf-8\"><title>Lintel Docs</title>"
    "<p>Signed in. You can close this tab and return to Lintel Docs.</p>";

int port_of(const std::string& url)
{
    const std::string prefix = "http://127.0.0.1:";
    const std::string suffix = "/callback";
    EXPECT_EQ(url.compare(0, prefix.size(), prefix), 0) << url;
    EXPECT_EQ(url.compare(url.size() - suffix.size(), suffix.size(), suffix), 0) << url;
    return std::stoi(url.substr(prefix.size(), url.size() - prefix.size() - suffix.size()));
}

// Connects to the port; -1 with errno set when the connection is refused.
int connect_to(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // close() may overwrite errno, and callers compare it with ECONNREFUSED, so it is saved
        // and put back.
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Sends the request's pieces as separate packets, a short pause apart, and reads until the server
// closes the connection. A reset instead of an orderly close fails the test.
std::string round_trip(int port, const std::vector<std::string>& pieces)
{
    int fd = connect_to(port);
    if (fd < 0) {
        ADD_FAILURE() << "connect failed: " << std::strerror(errno);
        return {};
    }
    // Without TCP_NODELAY the kernel may hold a small piece back and join it with the next one,
    // and the split the test wants would be lost.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // No pause before the first piece, so a request in one piece goes out at once. An empty
        // list sends nothing at all.
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // MSG_NOSIGNAL turns a send to a closed connection into an error return; SIGPIPE would end
        // the whole test process.
        EXPECT_EQ(::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(pieces[i].size()));
    }
    std::string response;
    char buffer[4096];
    for (;;) {
        // The 5 s apply to each wait, not to the whole answer, and exceed the second the listener
        // gives a silent client.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) {
            ADD_FAILURE() << "no answer within 5 s";
            break;
        }
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero is the orderly close and ends the loop quietly. A negative result is an error such
        // as a reset, which can come from a server closing with request bytes still unread.
        if (got < 0) {
            ADD_FAILURE() << "after " << response.size() << " bytes: " << std::strerror(errno);
        }
        if (got <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return response;
}

std::string round_trip(int port, const std::optional<std::string>& request)
{
    // No request becomes an empty list: connect, send nothing, read the answer.
    return round_trip(port,
                      request ? std::vector<std::string>{*request} : std::vector<std::string>{});
}

std::size_t entries_in(const char* folder)
{
    // For /proc/self/fd the count includes the iterator's own descriptor. Each count has it, so
    // comparing two counts is still exact.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) {
        ++n;
    }
    return n;
}

int begin()
{
    auto url = begin_desktop_auth(shell());
    EXPECT_TRUE(url.ok()) << url.error();
    // After a failed start the failure is already recorded, and -1 only gives the caller something
    // to go on with.
    return url.ok() ? port_of(url.value()) : -1;
}

void expect_code_delivered(const std::vector<RecordingShell::Call>& calls, const std::string& code)
{
    // ASSERT rather than EXPECT, because the lines below index both calls. The order counts: the
    // code is emitted first, then the panel is toggled without an anchor.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].name, "emit");
    EXPECT_EQ(calls[0].event, "desktop-auth-code");
    EXPECT_EQ(calls[0].payload, nlohmann::ordered_json(code));
    EXPECT_EQ(calls[1].name, "toggle_panel");
    EXPECT_FALSE(calls[1].anchor.has_value());
}

} // namespace

TEST(SigninListener, takesTheCodeFromOneRequest_answersThePage_andThenRefuses)
{
    struct Case
    {
        const char* what;
        std::string request;
        std::string code; // empty: nothing delivered
    };
    const std::string rest = " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
    // The value ends at "&" in the first case and at the space before HTTP/1.1 in the second. It
    // is passed on still encoded, the path plays no part, and an empty value counts as no code.
    const std::vector<Case> cases = {
        {"code followed by a parameter", "GET /callback?code=abc&state=xyz" + rest, "abc"},
        {"code last", "GET /callback?code=abc" + rest, "abc"},
        {"percent-encoding kept", "GET /callback?code=a%2Fb%3D%3D" + rest, "a%2Fb%3D%3D"},
        {"another path", "GET /elsewhere?x=1&code=abc" + rest, "abc"},
        {"no code", "GET /callback?error=denied" + rest, ""},
        {"empty code", "GET /callback?code=&x=1" + rest, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shell().clear();
        int port = begin();
        EXPECT_EQ(round_trip(port, c.request), expected_response);
        // The server closes the connection last, so every shell call has been made by now.
        if (c.code.empty()) {
            EXPECT_TRUE(shell().calls().empty());
        } else {
            expect_code_delivered(shell().calls(), c.code);
        }
        // Cleared so that an old value can't pass for a refusal. One answered request uses the
        // listener up, so the same port must refuse the next connection.
        errno = 0;
        EXPECT_EQ(connect_to(port), -1);
        EXPECT_EQ(errno, ECONNREFUSED);
    }
}

TEST(SigninListener, connectionThatSendsNothing_getsThePageAfterOneSecond_withoutEvent)
{
    shell().clear();
    int port = begin();
    auto start = Clock::now();
    EXPECT_EQ(round_trip(port, std::nullopt), expected_response);
    double waited = std::chrono::duration<double>(Clock::now() - start).count();
    // The lower bound shows that the listener waited for a request instead of answering at once;
    // the upper one leaves room for a busy machine.
    EXPECT_GE(waited, 0.9);
    EXPECT_LT(waited, 3.0);
    EXPECT_TRUE(shell().calls().empty());
    EXPECT_EQ(connect_to(port), -1);
}

TEST(SigninListener, aNewBegin_endsThePreviousListener)
{
    shell().clear();
    int first = begin();
    int second = begin();
    // With equal ports the connection below would reach the second listener and prove nothing
    // about the first.
    ASSERT_NE(first, second);
    errno = 0;
    // There is no retry, so the old port has to be closed by the time the second begin() returns.
    EXPECT_EQ(connect_to(first), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_EQ(round_trip(second, "GET /callback?code=two HTTP/1.1\r\n\r\n"), expected_response);
    expect_code_delivered(shell().calls(), "two");
}

// Pressing the sign-in button again and again, never finishing in the browser.
TEST(SigninListener, unansweredBegins_leaveThreadsAndDescriptorsFlat)
{
    begin(); // the one listener that stays
    // Counted with one listener running, since each later begin() replaces the one before it and
    // should lead back to exactly this state.
    const std::size_t threads = entries_in("/proc/self/task");
    const std::size_t descriptors = entries_in("/proc/self/fd");
    for (int i = 0; i < 100; ++i) {
        begin();
    }
    // An ended listener's thread has said so before it returns; give the last ones that moment.
    EXPECT_TRUE(wait_until([&] { return entries_in("/proc/self/task") == threads; },
                           std::chrono::seconds(2)))
        << entries_in("/proc/self/task") << " threads, " << threads << " before";
    EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

// A browser (or a proxy) may send the head in several packets, or a head longer than we read.
TEST(SigninListener, requestInPieces_orTooLong_isReadToItsHead_andAnsweredWithoutReset)
{
    const std::string head_end = "Host: 127.0.0.1\r\n\r\n";
    // With its name and line break this header is 20013 bytes long, enough to push whatever
    // follows it past the read limit.
    const std::string padding = "X-Padding: " + std::string(20000, 'p') + "\r\n";
    struct Case
    {
        const char* what;
        std::vector<std::string> pieces;
        std::string code; // empty: nothing delivered
    };
    // "co" and "de=abc" form the marker only once joined, and "ab" followed by "c&x=1" must give
    // "abc", so the pieces have to be gathered before the code is looked for.
    const std::vector<Case> cases = {
        {"split inside the marker", {"GET /callback?co", "de=abc HTTP/1.1\r\n" + head_end}, "abc"},
        {"split inside the value",
         {"GET /callback?code=ab", "c&x=1 HTTP/1.1\r\n", head_end},
         "abc"},
        {"split between lines", {"GET /callback?code=abc HTTP/1.1\r\n", head_end}, "abc"},
        {"head never finished: what came within a second",
         {"GET /callback?code=abc HTTP/1.1\r\n"},
         "abc"},
        {"longer than the limit, code early",
         {"GET /callback?code=abc HTTP/1.1\r\n" + padding + head_end},
         "abc"},
        {"longer than the limit, code past it",
         {"GET /callback HTTP/1.1\r\n" + padding + "X-Late: code=late\r\n" + head_end},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shell().clear();
        int port = begin();
        EXPECT_EQ(round_trip(port, c.pieces), expected_response);
        if (c.code.empty()) {
            EXPECT_TRUE(shell().calls().empty());
        } else {
            expect_code_delivered(shell().calls(), c.code);
        }
    }
}

TEST(SigninListener, codeParsing_stopsAtTheNextMarkerAndDelimiters)
{
    // A second marker ends the value just as a delimiter does.
    EXPECT_EQ(callback_code("code=abccode=def"), "abc");
    // The value starts with a space, which ends it at once. In the next line a leading tab is
    // dropped instead, and the space after "ab" ends the value.
    EXPECT_EQ(callback_code("x code= \tab\r\n"), "");
    EXPECT_EQ(callback_code("code=\tab c"), "ab");
    EXPECT_EQ(callback_code("nothing here"), "");
}

TEST(SigninListener, throughTheHeadlessHost_theCodeBecomesAnEventAndThePanelShows)
{
    Headless host(make_temp_dir("config"));
    TJson answer = host.call("begin_desktop_auth");
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    int port = port_of(answer["result"].get<std::string>());
    // Taken before the request, so lines printed before wait_for() starts are still found. Both
    // waits search from here and so don't check which line came first.
    std::size_t from = host.lines().size();
    EXPECT_EQ(round_trip(port, "GET /callback?code=xyz HTTP/1.1\r\n\r\n"), expected_response);
    auto event =
        host.wait_for([](const TJson& l) { return l.value("event", "") == "desktop-auth-code"; },
                      std::chrono::seconds(5), from);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["payload"], "xyz");
    auto shown =
        host.wait_for([](const TJson& l) { return l.value("shell", "") == "toggle_panel"; },
                      std::chrono::seconds(5), from);
    ASSERT_TRUE(shown.has_value());
    EXPECT_TRUE((*shown)["anchor"].is_null());
    EXPECT_EQ(host.finish(), 0);
}
