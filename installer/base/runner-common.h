// What the two platform runners share: failure results, the finished command's result and the
// handing out of a followed command's lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace kestrune {

// Per platform: strict conversion of the locale's (ANSI) encoding to UTF-8, and its name.
std::optional<std::string> locale_to_utf8(const std::string& bytes);
std::string output_encoding_name();

// rc 1 with the failure and `err` as its description.
CommandResult run_failure(CommandFailure failure, std::string err);
CommandResult timed_out(const std::vector<std::string>& cmd, double timeout_s);
// The result of a command that ended with `code`, its captured bytes decoded.
CommandResult finished(const std::vector<std::string>& cmd, int code, const std::string& out,
                       const std::string& err, Decoding decoding);

// How much of a followed command's standard error is kept: its end, which says why it ended.
inline constexpr std::size_t kFollowedErrKeptBytes = 4096;
// Takes the complete lines out of `pending`, the bytes read so far from a followed command's
// standard output, and hands each to on_output. False when the command is to be ended: on_output
// asked for it, or a line is not text or longer than kFollowedLineMaxBytes; `failure` says which.
bool hand_out_lines(const std::vector<std::string>& cmd, std::string& pending,
                    const OutputSink& on_output, CommandResult& failure);
// Once the output has ended: hands out a last line that came without its line ending. False
// when that line is not text or too long (`failure` says so); a reader's wish to end the command
// no longer matters then.
bool hand_out_last_line(const std::vector<std::string>& cmd, std::string& pending,
                        const OutputSink& on_output, CommandResult& failure);
// Appends `more` to `tail` and keeps only its last kFollowedErrKeptBytes, from a line's start
// where there is one.
void keep_tail(std::string& tail, std::string_view more);

}  // namespace kestrune
