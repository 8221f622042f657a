// Control characters in logged text, written so that they cannot break a line.
#pragma once

#include <string>
#include <string_view>

namespace tarvex {

// text with every control character (0x00 to 0x1f and 0x7f) written as
// "\x" and two lower-case hex digits: a user name, a user id or a host name
// from a client can then never start a log line of its own.
std::string escape_controls(std::string_view text);
// The same, and also the space and the backslash: a field of a line whose
// fields are separated by spaces, which a client's text can then not shift.
std::string escape_field(std::string_view text);
// The same as escape_field, and also the single quote: a text shown between
// single quotes (a user name in LIST), which it can then not close.
std::string escape_quoted(std::string_view text);
// The same as escape_controls for a finished log line: its one final line
// feed stays.
std::string escape_line(std::string_view line);

}  // namespace tarvex
