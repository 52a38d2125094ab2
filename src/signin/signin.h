// The loopback callback of the desktop sign-in: a one-shot listener on 127.0.0.1 that takes the
// sign-in code from the browser's one request, answers with a short page, hands the code to the
// page as "desktop-auth-code" and brings the status panel up.
//
// Each call starts a listener thread, which holds the Shell (it lives for the process) and nothing
// else of the application, and ends the previous call's listener first (waiting for it to finish
// a connection it is serving). A listener serves exactly one connection and is then closed: it
// reads the request up to the end of its head (at most 4096 bytes, within one second), answers,
// and reads what else the browser sends before closing, so the browser never sees a reset.
#pragma once

#include "base/result.h"
#include "shell/shell.h"

#include <string>
#include <string_view>

// Binds 127.0.0.1:0, starts the listener thread and returns "http://127.0.0.1:{port}/callback";
// the failure text is the system's.
Result<std::string> begin_desktop_auth(Shell& shell);

// The code in a request's text: after the first "code=", up to the next "code=", then up to the
// first '&', ' ', '\r' or '\n', trimmed. Not percent-decoded. Empty without a marker.
std::string callback_code(std::string_view request);

// The whole answer to the browser, head and body.
std::string callback_response();
