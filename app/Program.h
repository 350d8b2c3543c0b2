// The program block: the unit start-up, the application with its two forms,
// files named on the command line handed to the app as files opened in it
// from another program, the run loop, the shut-down. Returns the exit code.
#pragma once

int ProgramStart(int argc, char** argv);

// Its halves around the run loop: the units and the application with its
// forms, in the program's order; the units' shut-down, after the forms went.
void ProgramInitialize();
void ProgramFinalize();
