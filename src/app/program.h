#pragma once

#include <functional>
#include <memory>

class QWidget;

namespace vireon {

class PlayerEngine;
class Shell;

// Makes the engine the main window's player plays through.
using EngineMaker = std::function<std::unique_ptr<PlayerEngine>()>;

// The main window, its player playing through an engine from `makeEngine`.
QWidget* makeMainWindow(const EngineMaker& makeEngine);

// Tells the shell how to build each of the program's four windows. The only
// place that knows every window of the program.
void registerProgramWindows(Shell& shell, EngineMaker makeEngine);

// The engine the program plays through: libVLC with its usual settings.
std::unique_ptr<PlayerEngine> makeProgramEngine();

// Settings that hold for the whole process; before the application object.
void applyProcessSettings();

// The whole program: the application object, the windows, the main window
// shown, the event loop. Returns the process's exit status.
int runProgram(int argc, char** argv);

}  // namespace vireon
