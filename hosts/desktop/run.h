#pragma once

// Starts the shell, runs setup and the event loop; returns only when the process ends.
int run(int argc, char** argv);
