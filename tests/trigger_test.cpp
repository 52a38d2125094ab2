/*
 * Checks how the engine finds node and cli.js, runs them as a child process and turns the output
 * into a value or an error text. NodeCli and the first Evaluate test put small shell scripts in
 * node's place through LINTEL_NODE, so the outcome depends on the script and not on an installed
 * node. The lookups read the environment when called, so a ScopedEnv must be alive before the call
 * it steers. The last test sets neither variable and runs the real tool on a small project folder.
 */
#include "engine/trigger.h"
#include "fixture.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // An absent variable must stay apart from an empty one: the first ends in unsetenv, the
        // second in setenv with "". The text is copied before setenv, which may invalidate the
        // pointer.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Kept as a pointer without a copy, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Returns the path of an executable shell script. Even an empty body gives a file that exists,
// which is enough where only the path of cli.js matters.
fs::path script(const std::string& name, const std::string& body)
{
    fs::path p = make_temp_dir("script") / name;
    write_file(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
    return p;
}

} // namespace

TEST(FindNode, envFirstWhenItExists_elseTheFixedLocations)
{
    fs::path fake = script("node", "exit 0\n");
    {
        ScopedEnv env("LINTEL_NODE", fake.string());
        EXPECT_EQ(find_node(), fake.string());
    }
    // A path that does not exist is passed over. Which fallback wins depends on the machine, so
    // four answers are accepted.
    ScopedEnv env("LINTEL_NODE", "/no/such/node");
    std::string found = find_node();
    EXPECT_NE(found, "/no/such/node");
    EXPECT_TRUE(found == "/opt/homebrew/bin/node" || found == "/usr/local/bin/node" ||
                found == "/usr/bin/node" || found == "node")
        << found;
}

TEST(FindCliJs, envFirstWhenItExists_elseBesideTheExecutable)
{
    fs::path tool = script("cli.js", "");
    {
        ScopedEnv env("LINTEL_REWRITE_CLI", tool.string());
        EXPECT_EQ(find_cli_js(), tool.string());
    }
    ScopedEnv env("LINTEL_REWRITE_CLI", "/no/such/cli.js");
    // The build lays out bin/<test> beside Resources/lintel/cli.js.
    fs::path beside = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "Resources" /
                      "lintel" / "cli.js";
    ASSERT_TRUE(fs::exists(beside));
    EXPECT_EQ(find_cli_js(), beside.string());
}

TEST(NodeCli, passesArgumentsInOrder_andReportsEachKindOfFailure)
{
    ScopedEnv tool("LINTEL_REWRITE_CLI", script("cli.js", "").string());
    {
        // The script brackets each argument, so the empty last one still shows as []. The path of
        // cli.js comes ahead of the caller's arguments.
        ScopedEnv node("LINTEL_NODE",
                       script("node", "for a in \"$@\"; do printf '[%s]' \"$a\"; done\n").string());
        auto r = node_cli({"seed-snapshot", "/some folder", ""});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), "[" + std::string(std::getenv("LINTEL_REWRITE_CLI")) +
                                 "][seed-snapshot][/some folder][]");
    }
    {
        // The certificate bundle only slows node's start; the tool makes no connections.
        ScopedEnv certs("NODE_EXTRA_CA_CERTS", "/etc/ssl/certs/ca-certificates.crt");
        // ${X-unset} gives "unset" only for an absent variable, so [] means present but empty.
        // ${X:+kept} shows that another variable still gets through.
        ScopedEnv node("LINTEL_NODE",
                       script("node", "printf '[%s]' \"${NODE_EXTRA_CA_CERTS-unset}\" "
                                      "\"${LINTEL_REWRITE_CLI:+kept}\"\n")
                           .string());
        auto r = node_cli({"x"});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r.value(), "[][kept]");
    }
    {
        ScopedEnv node("LINTEL_NODE",
                       script("node", "printf out; printf err >&2; exit 1\n").string());
        auto r = node_cli({"x"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "outerr") << "standard output directly followed by standard error";
    }
    {
        fs::path not_executable = make_temp_dir("plain") / "node";
        write_file(not_executable, "not a program");
        ScopedEnv node("LINTEL_NODE", not_executable.string());
        auto r = node_cli({"x"});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Permission denied") << "the system's text";
    }
    {
        // exec turns the shell into the sleep, so the process that was started is the one to be
        // stopped. The bound of 5 seconds leaves slack over the limit of 1, yet stays far below
        // 30.
        ScopedEnv node("LINTEL_NODE", script("node", "exec sleep 30\n").string());
        auto start = std::chrono::steady_clock::now();
        auto r = node_cli({"evaluate-project"}, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(),
                  "The Lintel command-line tool did not finish within 1 seconds and was stopped.");
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST(Evaluate, sendsTheSevenArguments_andParsesTheReport)
{
    fs::path log = make_temp_dir("log") / "args";
    ScopedEnv tool("LINTEL_REWRITE_CLI", script("cli.js", "").string());
    // shift drops the cli.js path. The arguments go to a file because standard output has to carry
    // the report, here padded with spaces.
    ScopedEnv node("LINTEL_NODE",
                   script("node", "shift; for a in \"$@\"; do printf '[%s]' \"$a\"; done > '" +
                                      log.string() + "'\necho ' {\"fired\": [1, 2, 3]} '\n")
                       .string());
    auto r = evaluate_and_maybe_invoke("/the/folder", {"a.md", "notes/b.md"});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["fired"].size(), 3u);
    EXPECT_EQ(read_file(log),
              "[evaluate-project][--root][/the/folder][--paths][a.md,notes/b.md][--commit][]");

    // Overrides LINTEL_NODE while the earlier object is still alive. Destruction runs in reverse
    // order, so each one puts back what its predecessor had set.
    ScopedEnv chatty("LINTEL_NODE", script("node", "echo loading; echo '{}'\n").string());
    auto bad = evaluate_and_maybe_invoke("/the/folder", {"a.md"});
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();

    // A report nested far too deep is refused, not followed down.
    ScopedEnv deep(
        "LINTEL_NODE",
        script("node", "printf '{\"fired\": '; head -c 200000 /dev/zero | tr '\\0' '['\n")
            .string());
    // The script opens 200000 arrays and closes none, yet the error names the depth limit and not
    // a parse failure.
    auto refused = evaluate_and_maybe_invoke("/the/folder", {"a.md"});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "JSON nested deeper than 64 levels");
}

TEST(Evaluate, theBundledToolFiresMatchingTriggers)
{
    fs::path folder = make_temp_dir("project");
    // a.md meets the first trigger by path alone. docs/b.md meets the second by path and by the
    // status in its front matter, which has no earlier snapshot and so counts as changed.
    write_file(folder / ".lintel" / "triggers.json",
               R"({"triggers": [{"id": "any", "paths": ["*.md"], "fire": "f1"},
                                {"id": "status", "paths": ["docs/**/*.md"], "fire": "f2",
                                 "when": {"variable": "status", "equals": "done"}}]})");
    write_file(folder / "a.md", "# A\n");
    write_file(folder / "docs" / "b.md", "---\nstatus: done\n---\nB\n");
    auto r = evaluate_and_maybe_invoke(folder.string(), {"a.md", "docs/b.md"});
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& fired = r.value()["fired"];
    ASSERT_EQ(fired.size(), 2u) << r.value().dump();
    EXPECT_EQ(fired[0]["trigger"], "any");
    EXPECT_EQ(fired[1]["trigger"], "status");
    EXPECT_EQ(fired[1]["changed"], Json::array({"status"}));
    EXPECT_TRUE(fs::exists(folder / ".lintel" / "_var_snapshot.json"));
    EXPECT_TRUE(fs::exists(folder / ".lintel" / "_history.json"));
}
