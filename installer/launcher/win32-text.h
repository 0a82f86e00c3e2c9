// Text at the Windows API boundary: UTF-8 inside the program, UTF-16 for the system.
#pragma once

#include <string>
#include <string_view>

namespace kestrune {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for an error code, without its line ending.
std::string system_error_text(unsigned long code);

}  // namespace kestrune
