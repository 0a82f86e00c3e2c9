#include <gtest/gtest.h>

#include "launcher/launcher.h"
#ifdef _WIN32
#include "base/base.h"
#endif
#include "windows_args.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace kestrune {
namespace {

// Arguments and how each must be written on a Windows command line.
const struct {
  const char* arg;
  const char* quoted;
} kQuoting[] = {
    {"plain", "plain"},
    {"", "\"\""},
    {"with space", "\"with space\""},
    {"tab\there", "\"tab\there\""},
    {"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
     "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\""},
    {"--user-data-dir=C:\\Users\\Jo Doe\\AppData\\Local\\KestruneServer\\ui-profile",
     "\"--user-data-dir=C:\\Users\\Jo Doe\\AppData\\Local\\KestruneServer\\ui-profile\""},
    {"a\\b\\c", "a\\b\\c"},                // backslashes alone are literal
    {"trailing\\", "trailing\\"},          // unquoted: left alone
    {"trail ing\\", "\"trail ing\\\\\""},  // before the closing quote: doubled
    {"say \"hi\"", "\"say \\\"hi\\\"\""},
    {"\"", "\\\""},
    {"a\\\"b", "a\\\\\\\"b"},  // a backslash before a quote: 2n+1
    {"a\\\\\"b c", "\"a\\\\\\\\\\\"b c\""},
    {"\\\\server\\share\\x y", "\"\\\\server\\share\\x y\""},
    {"new\nline", "new\nline"},
    {"\xC3\xBCn\xC3\xAF c\xC3\xB6"
     "de",
     "\"\xC3\xBCn\xC3\xAF c\xC3\xB6"
     "de\""},
};

TEST(WindowsQuoting, TortureTable) {
  for (const auto& c : kQuoting) EXPECT_EQ(quote_windows_arg(c.arg), c.quoted) << c.arg;
}

TEST(WindowsQuoting, RoundTripThroughTheStandardRules) {
  std::vector<std::string> argv = {"docker.exe"};
  for (const auto& c : kQuoting) argv.push_back(c.arg);
  const std::string line = windows_command_line(argv);
  EXPECT_EQ(testing::parse_windows_args(line), argv);
#ifdef _WIN32
  // And through the system's own reader of command lines.
  int n = 0;
  LPWSTR* parsed = CommandLineToArgvW(widen(line).c_str(), &n);
  ASSERT_NE(parsed, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(narrow(parsed[i]));
  LocalFree(parsed);
  EXPECT_EQ(back, argv);
#endif
}

}  // namespace
}  // namespace kestrune
