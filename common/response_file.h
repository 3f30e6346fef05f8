// Response files: "@file" arguments that stand for the arguments written in
// the file, as the GNU tools read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Replaces every "@file" argument by the arguments that the file holds, also
// inside files that such a file names. Words are separated by white space;
// single and double quotes group, a backslash takes the next byte as it is.
// An "@file" whose file cannot be read stays as it is.
std::vector<std::string> expand_response_files(const std::vector<std::string>& args);

// The arguments that the text of a response file holds.
std::vector<std::string> split_response_text(std::string_view text);

// One argument written so that split_response_text gives it back.
std::string quote_response_argument(std::string_view arg);

// The command to run for `argv`: itself when the host takes it as it is,
// otherwise argv[0] and "@<path>", after writing the arguments into a new
// temporary file at `path` (removed with remove_temp_file). Empty, with the
// reason in `error`, when that file cannot be written.
std::vector<std::string> fit_command_line(const std::vector<std::string>& argv, const std::string& path,
                                          bool& wrote_file, std::string& error);
