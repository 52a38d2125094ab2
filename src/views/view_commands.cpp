/*
 * Registers the commands that join the dispatcher to the conflict and history functions. Each
 * handler reads its arguments first and returns the reader's failure before any work is done. It
 * then calls one function with the shared state and turns the result into JSON.
 */
#include "shell/dispatch.h"
#include "views/conflicts.h"
#include "views/history.h"

void register_view_commands(Dispatcher& d)
{
    d.add("project_conflicts", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        if (!a.ok()) {
            return a.failure();
        }
        auto files = project_conflicts(c.state, id);
        if (!files.ok()) {
            return Failure{files.error()};
        }
        Json list = Json::array();
        for (const ConflictFile& f : files.value()) {
            list.push_back(to_json(f));
        }
        return list;
    });
    d.add("resolve_conflict", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        std::string path = a.text("path");
        std::string side = a.text("side");
        if (!a.ok()) {
            return a.failure();
        }
        auto sentence = resolve_conflict(c.state, id, path, side);
        if (!sentence.ok()) {
            return Failure{sentence.error()};
        }
        return Json(sentence.value());
    });
    d.add("project_history", [](Core& c, ArgReader& a) -> Result<Json> {
        // The id may be left out, and project_history then takes the first project.
        std::optional<std::string> id = a.optional_text("id");
        if (!a.ok()) {
            return a.failure();
        }
        // project_history reports no errors, so a failed git run reaches the caller as a
        // successful empty array.
        Json list = Json::array();
        for (const GitCommit& commit : project_history(c.state, id)) {
            list.push_back(to_json(commit));
        }
        return list;
    });
}
