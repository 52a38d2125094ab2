// The JSON-lines host itself: how it starts, and how it takes lines it cannot use.
#include "base/json.h"
#include "fixture.h"
#include "shell/dispatch.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

using namespace testing_support;

namespace {

// The signals a process ignores, from its /proc status.
unsigned long long ignored_signals(int pid)
{
    // Linux gives the mask on a line made of "SigIgn:", white space and hex digits, where signal n
    // is bit n - 1.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0) {
            // The label is seven characters long; stoull itself skips the white space after it.
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    // This failure does not stop the test, but the 0 returned also makes the caller's bit test
    // fail.
    ADD_FAILURE() << "no SigIgn line for " << pid;
    return 0;
}

} // namespace

// From the start, not from its first child: a reader that goes away must never kill the host.
TEST(HeadlessHost, ignoresSigpipeFromStartUp)
{
    Headless host(make_temp_dir("config"));
    // An answered call shows that start-up is over, so the mask read next is the one the host
    // serves with.
    ASSERT_EQ(host.call("get_preferences")["ok"], true);
    // SIGPIPE is 13 on Linux, so this tests bit 12, the value 0x1000.
    EXPECT_NE(ignored_signals(host.pid()) & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_EQ(host.finish(), 0);
}

namespace {

// The count must not be negative: the cast to size_t would turn it into a huge request to reserve.
// Reserving first lets a string of 90,000 pieces grow without being moved.
std::string repeat(const std::string& piece, int times)
{
    std::string out;
    out.reserve(piece.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

// The answers (lines with "ok") from index from on.
std::vector<TJson> answers_from(const Headless& host, std::size_t from)
{
    // Lines that are not objects, or that have no "ok", are passed over. An index at or past the
    // end gives an empty list.
    std::vector<TJson> out;
    for (std::size_t i = from; i < host.lines().size(); ++i) {
        const TJson& l = host.lines()[i];
        if (l.is_object() && l.contains("ok")) {
            out.push_back(l);
        }
    }
    return out;
}

// Sends one raw line, then a call that must still be answered; the raw line's own answer, found
// by its id (commands run concurrently, so answers need not come in order).
TJson answer_to_raw(Headless& host, const std::string& line, const TJson& id)
{
    // Taken before sending, because the cases reuse the ids "raw" and null: a search from the
    // first line could find the answer to an earlier case.
    const std::size_t from = host.lines().size();
    host.send_raw(line + "\n");
    // This call goes out after the raw line, so its answer shows that the host read past that
    // line. The raw line's answer may come before or after it.
    TJson next = host.call("get_preferences");
    EXPECT_EQ(next["ok"], true) << "the host stopped serving: " << next.dump();
    auto got = host.wait_for(
        [&](const TJson& l) { return l.is_object() && l.contains("ok") && l["id"] == id; },
        std::chrono::seconds(30), from);
    EXPECT_TRUE(got.has_value()) << "no answer with id " << id.dump();
    // After a timeout this is JSON null. Its dump matches none of the expected answers and its
    // ["ok"] is null as well, so the caller fails on a comparison and nothing throws.
    return got.value_or(TJson());
}

} // namespace

TEST(HeadlessHost, deepLines_areAnsweredWithAnError_andTheHostKeepsServing)
{
    const fs::path dir = make_temp_dir("config");
    Headless host(dir);
    // The id is null even where the line says "raw": a line refused for its depth yields no
    // values, its id included.
    const std::string refused =
        R"({"id":null,"ok":false,"error":"invalid request: JSON nested deeper than 64 levels"})";
    struct Case
    {
        const char* what;
        std::string line;
        std::string answer;
    };
    // The request object is level 1 and its args object level 2, so 63 arrays inside reach level
    // 65 and are refused, while 62 reach exactly 64 and are parsed. That last case then fails in
    // the argument reader, which is why its answer has the id again. The case that is never closed
    // must report its depth, not its missing brackets.
    const std::vector<Case> cases = {
        {"90,000 arrays in the id",
         R"({"id":)" + repeat("[", 90000) + repeat("]", 90000) + R"(,"command":"list_projects"})",
         refused},
        {"90,000 arrays in the arguments",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 90000) +
             repeat("]", 90000) + "}}",
         refused},
        {"90,000 objects in the arguments",
         R"({"id":"raw","command":"set_preferences","args":)" + repeat(R"({"a":)", 90000) + "1" +
             repeat("}", 90000) + "}",
         refused},
        {"90,000 arrays never closed",
         R"({"id":"raw","command":"list_projects","args":)" + repeat("[", 90000), refused},
        {"one level past the limit",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 63) +
             repeat("]", 63) + "}}",
         refused},
        {"at the limit: read, then refused as an argument",
         R"({"id":"raw","command":"set_preferences","args":{"preferences":)" + repeat("[", 62) +
             repeat("]", 62) + "}}",
         R"({"id":"raw","ok":false,"error":"invalid args `preferences` for command )"
         R"(`set_preferences`: invalid type: sequence, expected u64"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expected answer also supplies the id to wait for, null or "raw".
        const TJson id = TJson::parse(c.answer)["id"];
        // Compared as text, so the order of the keys and the absence of further ones are checked
        // too.
        EXPECT_EQ(answer_to_raw(host, c.line, id).dump(), c.answer);
    }
    EXPECT_EQ(host.finish(), 0);
    // Looked at after finish(), when the host can write nothing more. Four of the six lines ask
    // for set_preferences, so accepting one could have created the file.
    EXPECT_FALSE(fs::exists(dir / "config.json")) << "no refusal saved anything";
}

// A refusal names the bad value by its first characters, never by all of a megabyte of it.
TEST(HeadlessHost, refusals_quoteOnlyAShortPrefixOfAHugeValue)
{
    Headless host(make_temp_dir("config"));
    // The quoted form is 40 characters and an ellipsis, so the length of an error does not depend
    // on the length of the value.
    const std::string huge(1'000'000, 'q');
    const std::string quoted = std::string(40, 'q') + "\u2026";
    struct Case
    {
        const char* what;
        std::string line;
        std::string error;
    };
    // In the parse error the opening quote is one of the 40 characters, which leaves 39 for the
    // q's. The column follows from the line: 23 characters lead up to the value and 1,000,000
    // belong to it, so the closing quote is missed at column 1,000,024. Changing the text before
    // the value changes that number.
    const std::vector<Case> cases = {
        {"command name", R"({"id":"raw","command":")" + huge + R"("})",
         "unknown command: " + quoted},
        {"sync mode",
         R"({"id":"raw","command":"set_project_sync","args":{"id":"a","syncMode":")" + huge +
             R"(","debounceMs":1}})",
         "invalid args `syncMode` for command `set_project_sync`: unknown variant `" + quoted +
             "`, expected `auto` or `manual`"},
        {"integer given as text",
         R"({"id":"raw","command":"set_project_sync","args":{"id":"a","syncMode":"auto",)"
         R"("debounceMs":")" +
             huge + R"("}})",
         "invalid args `debounceMs` for command `set_project_sync`: invalid type: string \"" +
             quoted + "\", expected u64"},
        {"unterminated string, so no id", R"({"id":"raw","command":")" + huge,
         "invalid request: [json.exception.parse_error.101] parse error at line 1, column "
         "1000024: syntax error while parsing value - invalid string: missing closing quote; "
         "last read: '\"" +
             std::string(39, 'q') + "\u2026'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The unterminated line is the one that ends in q instead of a brace. It cannot be parsed,
        // so its answer has a null id.
        const bool unreadable = c.line.back() != '}';
        TJson got = answer_to_raw(host, c.line, unreadable ? TJson() : TJson("raw"));
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(got["error"], c.error);
    }
    EXPECT_EQ(host.finish(), 0);
}

namespace {

// The kinds of value an argument reader accepts. valid() and wrong() both switch over them, so a
// new kind needs a branch in each; without one, valid() gives null and wrong() draws from its
// shared values alone.
enum class Arg { Text, OptionalText, Boolean, Integer, Mode, Prefs };

struct CommandArgs
{
    std::string name;
    std::vector<std::pair<std::string, Arg>> args; // in reading order
};

// Every command and its arguments, as the page calls them.
const std::vector<CommandArgs>& command_table()
{
    // The fuzz test compares these names with the dispatcher's, so a row has to come and go with
    // its command. Rows with no arguments are left out when that test picks a command to spoil, as
    // they have nothing to get wrong.
    static const std::vector<CommandArgs> table = {
        {"list_projects", {}},
        {"project_statuses", {}},
        {"get_preferences", {}},
        {"set_preferences", {{"preferences", Arg::Prefs}}},
        {"set_commit_author", {{"name", Arg::Text}, {"email", Arg::Text}}},
        {"sync_now", {}},
        {"sync_indicators", {}},
        {"git_setup", {}},
        {"install_git", {}},
        {"connect_github", {}},
        {"begin_desktop_auth", {}},
        {"link_folder",
         {{"folder", Arg::Text},
          {"name", Arg::Text},
          {"githubRepo", Arg::Text},
          {"team", Arg::Boolean},
          {"cloudProjectId", Arg::OptionalText}}},
        {"install_project",
         {{"id", Arg::Text},
          {"name", Arg::Text},
          {"githubRepo", Arg::Text},
          {"team", Arg::Boolean},
          {"syncMode", Arg::Mode}}},
        {"unlink_folder", {{"id", Arg::Text}}},
        {"unlink_project", {{"id", Arg::Text}}},
        {"set_project_sync",
         {{"id", Arg::Text}, {"syncMode", Arg::Mode}, {"debounceMs", Arg::Integer}}},
        {"set_cloud_project_id", {{"id", Arg::Text}, {"cloudProjectId", Arg::Text}}},
        {"open_folder", {{"id", Arg::Text}}},
        {"project_conflicts", {{"id", Arg::Text}}},
        {"resolve_conflict", {{"id", Arg::Text}, {"path", Arg::Text}, {"side", Arg::Text}}},
        {"project_history", {{"id", Arg::OptionalText}}},
        {"open_website", {}},
        {"hold_panel", {}},
        {"release_panel", {}},
    };
    return table;
}

// Random lines for the protocol, from one seed.
class LineMaker
{
public:
    // The generator gives the same numbers everywhere, but the distributions used below may differ
    // between standard libraries, so a seed repeats a run only with the same library.
    explicit LineMaker(std::uint32_t seed) : random_(seed) {}

    std::size_t below(std::size_t n)
    {
        // Both bounds are inclusive, hence n - 1: below(9) gives 0 to 8. The argument must be at
        // least 1, since 0 would wrap round to the largest size_t.
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }
    bool chance(double p) { return std::bernoulli_distribution(p)(random_); }

    std::string word()
    {
        // The empty word, the non-ASCII one, the quote and the tab put dump() and the host's
        // parser to work. "k" is also the id of the one project in the fuzz test's config, so a
        // wrongly accepted request could reach an existing project.
        static const std::vector<std::string> words = {
            "a", "notes", "p-/tmp/x", "Ünïcode", "", "sp ace", "quote\"d", "tab\t", "k"};
        return words[below(words.size())];
    }

    // Gives a value of the right type, so that a refusal comes from the argument that was spoiled
    // or left out, not from this one.
    TJson valid(Arg kind)
    {
        switch (kind) {
        case Arg::Text:
            return word();
        case Arg::OptionalText:
            return chance(0.5) ? TJson(word()) : TJson(nullptr);
        case Arg::Boolean:
            return chance(0.5);
        case Arg::Integer:
            return std::uint64_t(below(1000000));
        case Arg::Mode:
            return chance(0.5) ? "auto" : "manual";
        case Arg::Prefs:
            return TJson{
                {"debounce_ms", 40000}, {"pull_interval_secs", 90}, {"run_on_startup", false}};
        }
        return nullptr;
    }

    TJson deep(int levels)
    {
        // Built from the inside out, one wrapper a turn. TJson::array is spelled out because a
        // braced list holding a single JSON value may copy that value instead of wrapping it,
        // which would lose a level.
        TJson v = 1;
        for (int i = 0; i < levels; ++i) {
            v = chance(0.5) ? TJson::array({v}) : TJson{{"k", v}};
        }
        return v;
    }

    // A value the argument's reader must refuse.
    TJson wrong(Arg kind)
    {
        // These fit none of the kinds, except that the long string at index 4 is good text. The
        // two text branches therefore erase it, and the index still holds because their own values
        // are added at the end. deep(20) stays well under the limit of 64 levels inside a request,
        // so the argument reader has to refuse it, not the parser.
        std::vector<TJson> pool = {TJson::array(), TJson::object(), 1.5, deep(20),
                                   TJson(std::string(20000, 'w'))};
        switch (kind) {
        case Arg::Text:
            // Null is wrong for required text but legal for optional text, so the next branch does
            // not list it.
            pool.insert(pool.end(), {5, true, nullptr, TJson::array({"a"})});
            pool.erase(pool.begin() + 4);
            break;
        case Arg::OptionalText:
            pool.insert(pool.end(), {5, false, TJson::array({"a"})});
            pool.erase(pool.begin() + 4);
            break;
        case Arg::Boolean:
            pool.insert(pool.end(), {"true", 1, 0, nullptr});
            break;
        case Arg::Integer:
            // 1e30 is far above the largest unsigned 64-bit integer, about 1.8e19.
            pool.insert(pool.end(), {-1, "5", true, nullptr, 1e30});
            break;
        case Arg::Mode:
            pool.insert(pool.end(), {"Auto", "", "weekly", 1, nullptr, true});
            break;
        case Arg::Prefs:
            // The objects fail on one field each: run_on_startup missing, debounce_ms negative,
            // sync_mode unknown. The list has eight values, one more than the seven preference
            // keys in the fuzz test's config.
            pool.insert(
                pool.end(),
                {"nope", 5, nullptr, TJson{{"debounce_ms", 40000}, {"pull_interval_secs", 90}},
                 TJson{{"debounce_ms", -1}, {"pull_interval_secs", 90}, {"run_on_startup", true}},
                 TJson{{"debounce_ms", 1},
                       {"pull_interval_secs", 90},
                       {"run_on_startup", true},
                       {"sync_mode", "hourly"}},
                 TJson::array({40000, 300, true, "auto", "", "", "", "extra"})});
            break;
        }
        return pool[below(pool.size())];
    }

    // A request for a command with arguments, at least one of them wrong.
    TJson bad_arguments(const CommandArgs& c, int id)
    {
        TJson args = TJson::object();
        // The command must have at least one argument, as below() cannot take 0. One index is
        // spoiled; the others are valid or absent, and an absent one can only add a second reason
        // to refuse.
        const std::size_t spoiled = below(c.args.size());
        for (std::size_t i = 0; i < c.args.size(); ++i) {
            const auto& [name, kind] = c.args[i];
            if (i == spoiled) {
                // Leaving out an optional argument is legal, so that kind always gets a wrong
                // value instead.
                if (kind != Arg::OptionalText && chance(0.15)) {
                    continue; // missing
                }
                args[name] = wrong(kind);
            } else if (chance(0.85)) {
                args[name] = valid(kind);
            }
        }
        // An unknown key is no error in itself; the request still fails for its spoiled argument.
        if (chance(0.2)) {
            args["unknown"] = word();
        }
        TJson r = {{"id", id}, {"command", c.name}};
        // Arguments that are not a map at all fail on the first argument too.
        r["args"] = chance(0.1) ? TJson::array({args}) : args;
        return r;
    }

    std::string random_bytes()
    {
        // Gives 0 to 199 bytes. A newline is drawn again, because it would end the line early and
        // make two requests of one.
        std::string s(below(200), '\0');
        for (char& c : s) {
            do {
                c = static_cast<char>(below(256));
            } while (c == '\n');
        }
        return s;
    }

    std::string corrupt(std::string line, const std::string& bytes)
    {
        // There are size() + 1 places, so the bytes can also land before the first character or
        // after the last.
        line.insert(below(line.size() + 1), bytes);
        return line;
    }

    std::string invalid_utf8()
    {
        static const std::vector<std::string> bad = {
            "\xff", "\xc3(", "\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", "\x80", "\xf5\x80\x80\x80"};
        return bad[below(bad.size())];
    }

private:
    std::mt19937 random_;
};

// One line and the answer expected for it. An id holding JSON null differs from no id: the first
// expects an answer with "id":null, the second expects silence.
struct Sent
{
    std::string line;
    std::optional<TJson> id; // the answer's id; none: the line gets no answer (blank)
    std::optional<bool> ok;  // the answer's ok when it is fixed
};

// The depth counts the levels opened around the innermost 1. Left open, the text is invalid JSON
// at any depth above zero.
std::string nest(const std::string& open, const std::string& close, int depth, bool closed)
{
    return repeat(open, depth) + "1" + (closed ? repeat(close, depth) : "");
}

} // namespace

// Lines of every broken kind, and requests with a wrongly typed argument for every command that
// takes one: each is answered once, in order, the host neither crashes nor hangs, and none of
// them changes config.json.
TEST(HeadlessHost, fuzzedLines_areEachAnsweredOnce_andChangeNothing)
{
    // Fixed by default so that runs repeat. The variable picks another seed, and stoul throws if
    // its text does not start with a number. The trace below adds the seed to each failure, so
    // that the same lines can be made again.
    std::uint32_t seed = 20261221;
    if (const char* s = std::getenv("LINTEL_FUZZ_SEED")) {
        seed = static_cast<std::uint32_t>(std::stoul(s));
    }
    SCOPED_TRACE("LINTEL_FUZZ_SEED=" + std::to_string(seed));

    std::vector<std::string> registered;
    for (const auto& c : command_table()) {
        registered.push_back(c.name);
    }
    // The comparison is element by element, so names() has to come back sorted as well.
    std::sort(registered.begin(), registered.end());
    ASSERT_EQ(registered, make_dispatcher().names()) << "the table must list every command";

    const fs::path dir = make_temp_dir("config");
    write_file(dir / "config.json", R"({
  "preferences": {
    "debounce_ms": 300000,
    "pull_interval_secs": 300,
    "run_on_startup": false,
    "sync_mode": "auto",
    "invoke_url": "",
    "owner_name": "",
    "owner_email": ""
  },
  "projects": [
    {
      "id": "k",
      "name": "Kept",
      "folder": "",
      "github_repo": "o/k",
      "team": false,
      "cloud_project_id": "",
      "sync_mode": "manual",
      "debounce_ms": 60000
    }
  ]
})");
    Headless host(dir);
    ASSERT_EQ(host.call("get_preferences")["ok"], true);
    // Read after the first answer, so that anything the host writes while starting belongs to the
    // baseline.
    const std::string config_before = read_file(dir / "config.json");
    const std::size_t from = host.lines().size();

    LineMaker make(seed);
    std::vector<CommandArgs> with_args;
    for (const auto& c : command_table()) {
        if (!c.args.empty()) {
            with_args.push_back(c);
        }
    }
    std::vector<Sent> sent;
    // Each turn takes a new number, 1000000 to 1002499, so a numeric id belongs to at most one
    // line. The range must stay apart from the ids that host.call() uses, whose answers are
    // removed before counting.
    int next_id = 1000000;
    for (int i = 0; i < 2500; ++i) {
        const int id = next_id++;
        const CommandArgs& c = with_args[make.below(with_args.size())];
        // Valid JSON with a bad argument: sent as it is by the default case, and damaged further
        // by cases 1, 3 and 4.
        const std::string request = make.bad_arguments(c, id).dump();
        switch (make.below(9)) {
        case 0: {
            std::string bytes = make.random_bytes();
            // An empty string counts as blank too, because the search then finds nothing.
            const bool blank = bytes.find_first_not_of(" \t\r") == std::string::npos;
            sent.push_back({bytes, blank ? std::nullopt : std::optional<TJson>(nullptr), false});
            break;
        }
        case 1: // cut short
            // Keeps 1 to size - 1 characters: for a request of 50, below(49) + 1 gives 1 to 49.
            // The closing brace is always lost, so the line never parses.
            sent.push_back(
                {request.substr(0, make.below(request.size() - 1) + 1), TJson(nullptr), false});
            break;
        case 2: {
            // Half the depths lie close to the limit, 63 to 67. The rest run from 65 to 2064, with
            // about one in twenty at 90,000.
            const int depth =
                make.chance(0.5)
                    ? 63 + static_cast<int>(make.below(5))
                    : (make.chance(0.05) ? 90000 : static_cast<int>(make.below(2000) + 65));
            const bool closed = make.chance(0.7);
            const bool arrays = make.chance(0.5);
            const std::string inner =
                arrays ? nest("[", "]", depth, closed) : nest(R"({"a":)", "}", depth, closed);
            // The id, a stray argument, or the whole line.
            const std::size_t where = make.below(3);
            // The request around an id adds one level and a stray argument sits two levels down,
            // while a whole line adds none. Depth 63 thus makes 64 levels as an id, which is
            // readable, and 65 as an argument, which is not.
            const int total = depth + (where == 2 ? 0 : where == 0 ? 1 : 2);
            const bool readable = closed && total <= json_depth_limit;
            // An id may be a nested value and comes back unchanged, so the parsed inner text is
            // itself the id to look for.
            if (where == 0) {
                sent.push_back({R"({"id":)" + inner + R"(,"command":"list_projects"})",
                                readable ? TJson::parse(inner) : TJson(nullptr), readable});
            } else if (where == 1) {
                // Readable, it is an unknown key, and the command's first argument is missing
                // (project_history, whose one argument is optional, then runs).
                sent.push_back({R"({"id":)" + std::to_string(id) + R"(,"command":")" + c.name +
                                    R"(","args":{"x":)" + inner + "}}",
                                readable ? TJson(id) : TJson(nullptr),
                                readable ? std::optional<bool>() : std::optional<bool>(false)});
            } else {
                // Refused whether readable or not: it is an array, or an object with neither an id
                // nor a command.
                sent.push_back({inner, TJson(nullptr), false});
            }
            break;
        }
        case 3:
            sent.push_back({make.corrupt(request, std::string(1, '\0')), TJson(nullptr), false});
            break;
        case 4: {
            // Inside the command name, a string for certain.
            std::string line = request;
            // The key, the colon and the opening quote take 11 characters. The first match is the
            // real key, since only a numeric id stands before it.
            line.insert(line.find(R"("command":")") + 11, make.invalid_utf8());
            sent.push_back({line, TJson(nullptr), false});
            break;
        }
        case 5: {
            // Each line is paired with the id its answer must have. An object's id comes back even
            // if its command is missing or has the wrong type; a bare value, a list or a cut-off
            // line has none to give.
            static const std::vector<std::pair<std::string, TJson>> odd = {
                {"5", nullptr},
                {R"("x")", nullptr},
                {"[]", nullptr},
                {"null", nullptr},
                {"true", nullptr},
                {R"({"id":"seven"})", "seven"},
                {R"({"command":5})", nullptr},
                {R"({"menu":5,"id":"m"})", "m"},
                {"{}", nullptr},
                {"[1,2", nullptr},
                {"\t \r", nullptr}};
            const auto& [line, answer_id] = odd[make.below(odd.size())];
            if (line == "\t \r") {
                sent.push_back({line, std::nullopt, std::nullopt}); // blank: skipped
            } else {
                sent.push_back({line, answer_id, false});
            }
            break;
        }
        case 6: {
            TJson r = {{"id", id}, {"command", make.chance(0.5) ? TJson(5) : TJson(nullptr)}};
            sent.push_back({r.dump(), TJson(id), false});
            break;
        }
        case 7: {
            // A harmless command without arguments ignores whatever it is given.
            const char* name = make.chance(0.5) ? "list_projects" : "get_preferences";
            TJson r = {{"id", id}, {"command", name}, {"args", make.wrong(Arg::Text)}};
            sent.push_back({r.dump(), TJson(id), true});
            break;
        }
        default:
            sent.push_back({request, TJson(id), false});
        }
    }

    // In batches, each followed by a call whose answer is waited for: the host writes some
    // answers from the thread that reads, and a pipe left full both ways would hold both of us.
    const auto start = std::chrono::steady_clock::now();
    std::vector<TJson> calls;
    // 2500 lines make 63 batches, the last with 20 lines.
    for (std::size_t i = 0; i < sent.size(); i += 40) {
        std::string batch;
        for (std::size_t k = i; k < std::min(sent.size(), i + 40); ++k) {
            batch += sent[k].line + "\n";
        }
        host.send_raw(batch);
        calls.push_back(host.call("list_projects", TJson::object(), std::chrono::seconds(60)));
        ASSERT_EQ(calls.back()["ok"], true) << "the host stopped serving";
        // The one project of the config is still listed, so no line up to here has added or
        // removed one.
        ASSERT_EQ(calls.back()["result"].size(), 1u);
    }
    // The last call may be answered before other commands of its batch, so the host is ended
    // before the answers are counted.
    EXPECT_EQ(host.finish(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

    // Commands run concurrently, so answers are matched to requests by id.
    struct Expected
    {
        std::size_t count = 0;
        std::optional<bool> ok;
        std::string example;
    };
    // Keyed by the dumped id. Lines that share an id, such as null, add to one count and the last
    // of them sets ok, which works because lines with a shared id expect the same ok.
    std::map<std::string, Expected> expected;
    for (const Sent& s : sent) {
        if (s.id) {
            Expected& e = expected[s.id->dump()];
            ++e.count;
            e.ok = s.ok;
            e.example = s.line.substr(0, 200);
        }
    }
    std::map<std::string, std::vector<TJson>> answered;
    std::set<std::string> call_ids;
    for (const TJson& c : calls) {
        call_ids.insert(c["id"].dump());
    }
    for (const TJson& got : answers_from(host, from)) {
        if (!call_ids.count(got["id"].dump())) {
            answered[got["id"].dump()].push_back(got);
        }
    }
    for (const auto& [id, e] : expected) {
        // An id without an answer gets an empty list here, so the sizes can be compared. The loop
        // after this one prints got[0] only for ids that were not expected, and their lists hold
        // at least one answer.
        const auto& got = answered[id];
        EXPECT_EQ(got.size(), e.count)
            << "answers with id " << id.substr(0, 100) << " to " << e.example;
        for (const TJson& g : got) {
            if (e.ok) {
                EXPECT_EQ(g["ok"], *e.ok) << e.example << "\n-> " << g.dump().substr(0, 300);
            }
            // Some of the wrong values are 20,000 characters long, so this bound fails if an error
            // quotes one in full.
            if (g["ok"] == false) {
                EXPECT_LT(g["error"].get<std::string>().size(), 400u) << g.dump().substr(0, 500);
            }
        }
    }
    for (const auto& [id, got] : answered) {
        EXPECT_TRUE(expected.count(id))
            << "an answer to no request: " << got[0].dump().substr(0, 300);
    }
    // Compared byte for byte, so even a save of the same settings in another layout would fail.
    EXPECT_EQ(read_file(dir / "config.json"), config_before);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(dir)) {
        files.push_back(e.path().filename().string());
    }
    // A save that left a second file beside the config would show up here.
    EXPECT_EQ(files, std::vector<std::string>{"config.json"});
}
