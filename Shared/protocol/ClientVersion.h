// The client version text that a backup start sends to the server: the running program's file
// name, "|", then its version as four decimal numbers joined by "." ("1.4.6.0"), or "ignore"
// when the major number is 0 (a program built without a version).
#pragma once

#include <string>
#include <string_view>

// The text for a program file name and a version of up to four dot-separated numbers (missing
// ones count as 0).
std::string ClientVersionText(std::string_view ProgramFileName, std::string_view Version);
// The text of the running program, with the project's version.
std::string GetClientVersion();
