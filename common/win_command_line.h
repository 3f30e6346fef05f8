// The command line that Windows hands a program is one string, which the
// program's C runtime (or CommandLineToArgvW) splits into arguments again.
// These build that string from an argument vector so that each argument
// arrives exactly. Pure functions, so they are tested on every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// One argument: as it is when it holds no blank, tab, line end or double
// quote and is not empty; otherwise in double quotes, with each double quote
// escaped by a backslash and the backslashes before a double quote or the
// closing quote doubled. Other backslashes stay single.
std::string quote_windows_argument(std::string_view arg);

// The whole command line. The program's name is read by other rules (no
// escapes), so it is only put in double quotes when it holds a blank or tab.
std::string windows_command_line(const std::vector<std::string>& argv);

// The arguments of a command line, split as the C runtime splits them (the
// test of the two above, and the reading of our own command line).
std::vector<std::string> split_windows_command_line(std::string_view line);
