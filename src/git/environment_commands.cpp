/*
 * Binds three command names to the environment functions; the handlers ignore their arguments and
 * return success, as problems travel inside the answer.
 */
#include "git/environment.h"
#include "shell/dispatch.h"

void register_environment_commands(Dispatcher& d)
{
    d.add("git_setup",
          [](Core& c, ArgReader&) -> Result<Json> { return to_json(git_setup(c.state)); });
    d.add("install_git",
          [](Core& c, ArgReader&) -> Result<Json> { return Json(install_git(c.shell)); });
    d.add("connect_github",
          [](Core& c, ArgReader&) -> Result<Json> { return Json(connect_github(c.shell)); });
}
