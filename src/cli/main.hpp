#pragma once
// The `vantu` command: loads the program in its fixed order, parses the command
// line and hands control to its steps. Exit status: 0 for a run that did what
// was asked (and, silently, when the user interrupts), 1 for a run that failed
// or an error that escaped, 2 for a usage error.
namespace vantu::cli {

int main(int argc, char** argv);

}  // namespace vantu::cli
