// Test support for the app window on a Linux desktop: stand-in browsers, xdg-settings and desktop
// entries for the real binary.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {

// A desktop session for the app in `folder`: a display, an xdg-settings in bin that names
// `entry_id`, whose desktop entry in root/share starts `exec`. Browsers are copies of the docker
// double, which records every start (its arguments and open descriptors) in the double's state.
struct Desktop {
  explicit Desktop(const ProductFolder& folder,
                   const std::string& entry_id = "kestrune-browser.desktop",
                   const std::string& exec = "\"ROOT/opt/Kestrune Browser/browser\" %U")
      : folder(folder) {
    write_file(folder.bin / "xdg-settings", "#!/bin/sh\necho " + entry_id + "\n");
    std::filesystem::permissions(folder.bin / "xdg-settings", std::filesystem::perms::owner_all);
    write_file(root() / "share" / "applications" / entry_id,
               "[Desktop Entry]\nType=Application\nName=Browser\nExec=" + rooted(exec) + "\n");
    browser(root() / "opt" / "Kestrune Browser" / "browser");
  }
  std::filesystem::path root() const { return folder.root.path(); }
  std::string rooted(std::string s) const {
    for (auto at = s.find("ROOT"); at != std::string::npos; at = s.find("ROOT")) {
      s.replace(at, 4, root().string());
    }
    return s;
  }
  void browser(const std::filesystem::path& at) const {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::copy_file(folder.bin / "docker", at);
  }
  // Only bin on PATH: no browser of the machine's own may answer for the stand-ins.
  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", ":7"},
            {"PATH", folder.bin.string()},
            {"XDG_DATA_HOME", (root() / "share").string()},
            {"XDG_DATA_DIRS", (root() / "no-data").string()}};
  }
  // The browser starts so far, once there are `n` of them (or after 10 s).
  std::vector<nlohmann::json> starts(std::size_t n) const {
    auto calls = folder.docker.calls();
    for (int i = 0; i < 200 && calls.size() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      calls = folder.docker.calls();
    }
    return calls;
  }

  const ProductFolder& folder;
};

// The trace file's text once it holds `line`, or as it is after 5 s.
inline std::string trace_with(const std::filesystem::path& file, const std::string& line) {
  std::string text = read_file(file);
  for (int i = 0; i < 100 && text.find(line) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = read_file(file);
  }
  return text;
}

}  // namespace kestrune::testing
