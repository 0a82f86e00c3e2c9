// What the platform runners share: failure results and the finished command's result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/base.h"

namespace kestrune {

// Per platform: strict conversion of the locale's (ANSI) encoding to UTF-8, and its name.
std::optional<std::string> locale_to_utf8(const std::string& bytes);
std::string output_encoding_name();

// rc 1 with `err` as the description of the failure.
CommandResult run_failure(std::string err);
CommandResult timed_out(const std::vector<std::string>& cmd, double timeout_s);
// The result of a command that ended with `code`, its captured bytes decoded.
CommandResult finished(const std::vector<std::string>& cmd, int code, const std::string& out,
                       const std::string& err, Decoding decoding);

}  // namespace kestrune
