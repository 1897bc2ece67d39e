#pragma once

namespace vireon {

class Shell;

// Tells the shell how to build each of the program's four windows. The only
// place that knows every window of the program.
void registerProgramWindows(Shell& shell);

// The whole program: the application object, the windows, the main window
// shown, the event loop. Returns the process's exit status.
int runProgram(int argc, char** argv);

}  // namespace vireon
