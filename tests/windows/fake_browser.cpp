// Stands in for a browser: appends its command line, as Windows passed it, to the file named by
// KESTRUNE_FAKE_BROWSER_LOG (UTF-8, one line per start), and exits.
#include <windows.h>

#include <cstdio>
#include <string>

#include "launcher/launcher.h"
#include "base/base.h"

int main() {
  auto log = kestrune::env_var("KESTRUNE_FAKE_BROWSER_LOG");
  if (!log) return 1;
  std::string line = kestrune::narrow(GetCommandLineW()) + "\n";
  FILE* f = _wfopen(kestrune::widen(*log).c_str(), L"ab");
  if (!f) return 1;
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
  return 0;
}
