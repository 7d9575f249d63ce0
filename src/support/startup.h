#pragma once
// The start-up steps that run once, before the entry point reads its command
// line, whatever the process was started for: the ODBC binding, the names,
// the reserved words and the Corvane/Repository folder.
#include <string>
#include <string_view>
#include <vector>

namespace ls {

// Runs the start-up steps in their order. Throws ls::Error when the ODBC
// driver manager or one of its entry points is missing; the process then ends
// before its entry point.
void RunStartup();

// The computer's name (host name cut to 15 bytes), "Unknown" when empty.
const std::string& LocalComputerName();

// The lines of "sql_reserved_words.txt" beside the executable, when the file
// exists; empty otherwise.
const std::vector<std::string>& ReservedWords();
// The lines of a text: split at CR LF, LF or CR; a break at the very end adds
// no empty line.
std::vector<std::string> SplitLines(std::string_view text);

// Creates <common application data>/Corvane/Repository with every missing
// folder on the way; an existing folder is left as it is, a failure is silent.
void CreateRepositoryFolder();

}  // namespace ls
