// lintel-docs: the tray app. The only argument it takes is a deep-link URL from the desktop.
#include "run.h"

int main(int argc, char** argv)
{
    return run(argc, argv);
}
