#pragma once

namespace ls::service {

// Prints the version or the help when the one argument asks for it and sets
// the exit code; false for every other command line.
bool AnswerInfoSwitch(int argc, char** argv, int& exitCode);

}  // namespace ls::service
