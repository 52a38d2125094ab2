/*
 * Puts the project commands into the dispatch table. Each handler reads its arguments through the
 * ArgReader, stops if one was bad, then passes the values to a function working on the shared
 * state and turns the outcome into the JSON answer.
 */
#include "projects/link.h"
#include "projects/unlink.h"
#include "shell/dispatch.h"

void register_project_commands(Dispatcher& d)
{
    d.add("link_folder", [](Core& c, ArgReader& a) -> Result<Json> {
        LinkRequest request;
        request.folder = a.text("folder");
        request.name = a.text("name");
        request.github_repo = a.text("githubRepo");
        request.team = a.boolean("team");
        // Absent or null leaves this unset without failing the command, unlike the required
        // arguments above.
        request.cloud_project_id = a.optional_text("cloudProjectId");
        // Checked before link_folder runs, since a failed read has left blank or false values in
        // the request.
        if (!a.ok()) {
            return a.failure();
        }
        auto linked = link_folder(c.state, c.shell, request);
        if (!linked.ok()) {
            return Failure{linked.error()};
        }
        return Json(linked.value());
    });
    d.add("install_project", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        std::string name = a.text("name");
        std::string github_repo = a.text("githubRepo");
        bool team = a.boolean("team");
        SyncMode sync_mode = a.sync_mode("syncMode");
        if (!a.ok()) {
            return a.failure();
        }
        return Json(install_project(c.state, id, name, github_repo, team, sync_mode));
    });
    d.add("unlink_folder", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        if (!a.ok()) {
            return a.failure();
        }
        return Json(unlink_folder(c.state, id));
    });
    d.add("unlink_project", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        if (!a.ok()) {
            return a.failure();
        }
        return Json(unlink_project(c.state, id));
    });
    d.add("set_project_sync", [](Core& c, ArgReader& a) -> Result<Json> {
        // Read into locals first: C++ leaves the evaluation order of call arguments open, so
        // reading them inside the call could change which error is reported.
        std::string id = a.text("id");
        SyncMode sync_mode = a.sync_mode("syncMode");
        std::uint64_t debounce_ms = a.integer("debounceMs");
        if (!a.ok()) {
            return a.failure();
        }
        // An unknown key answers false; it is not a command failure.
        return Json(set_project_sync(c.state, id, sync_mode, debounce_ms));
    });
    d.add("set_cloud_project_id", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        std::string cloud_project_id = a.text("cloudProjectId");
        if (!a.ok()) {
            return a.failure();
        }
        return Json(set_cloud_project_id(c.state, id, cloud_project_id));
    });
    d.add("open_folder", [](Core& c, ArgReader& a) -> Result<Json> {
        std::string id = a.text("id");
        if (!a.ok()) {
            return a.failure();
        }
        // open_folder reports nothing back, so the answer is null whether or not a folder was
        // found.
        open_folder(c.state, c.shell, id);
        return Json(nullptr);
    });
}
