// lintel-docs: the tray app. The only argument it takes is a deep-link URL from the desktop.
#include "git/process.h"
#include "run.h"

int main(int argc, char** argv)
{
    // Before any thread starts, so every thread sees it.
    ignore_sigpipe();
    return run(argc, argv);
}
