/*
 * Registers the command that starts a desktop sign-in.
 */
#include "shell/dispatch.h"
#include "signin/signin.h"

void register_signin_commands(Dispatcher& d)
{
    d.add("begin_desktop_auth", [](Core& c, ArgReader&) -> Result<Json> {
        // Blocks until any previous listener ends; the code comes later, as an event.
        auto url = begin_desktop_auth(c.shell);
        if (!url.ok()) {
            return Failure{url.error()};
        }
        return Json(url.value());
    });
}
