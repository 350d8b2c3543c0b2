// Lumevo: the file list of the Documents folder and the player screen, in a
// window. Files named on the command line arrive as files opened in the app
// from another program.
#include "app/Program.h"

int main(int argc, char** argv) { return ProgramStart(argc, argv); }
