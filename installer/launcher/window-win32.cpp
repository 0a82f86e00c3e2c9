/*
 * Finds the default browser's executable in the registry and expands environment references in
 * paths. The lookup takes two reads: the ProgId the user chose for https links, then the open
 * command registered under that ProgId, from which the executable is cut. A registry read that
 * fails throws, while a browser that cannot be used gives nothing.
 */
#include <windows.h>

#include <shellapi.h>

#include <stdexcept>

#include "base/base.h"
#include "launcher/launcher.h"

namespace kestrune {

namespace {

// A registry string value; throws with the system's message when it cannot be read.
std::wstring registry_text(HKEY root, const std::wstring& key, const wchar_t* value) {
  // Read in two calls: the first yields only the size in bytes, the second fills a buffer made
  // from it.
  DWORD size = 0;
  LSTATUS rc =
      RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                   nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) throw std::runtime_error(system_error_text(static_cast<DWORD>(rc)));
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  rc = RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                    nullptr, text.data(), &size);
  if (rc != ERROR_SUCCESS) throw std::runtime_error(system_error_text(static_cast<DWORD>(rc)));
  text.resize(size / sizeof(wchar_t));
  while (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

// The executable of an open command: between the first two quotes when it begins with one,
// else up to the first space.
std::string executable_of(const std::string& command) {
  if (!command.empty() && command.front() == '"') {
    auto end = command.find('"', 1);
    // For "ab" -c the closing quote is at 3, so two characters from index 1 give ab.
    return command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
  }
  return command.substr(0, command.find(' '));
}

}  // namespace

std::optional<std::string> default_browser_exe() {
  const std::wstring prog_id = registry_text(
      HKEY_CURRENT_USER,
      L"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\https\\UserChoice",
      L"ProgId");
  const std::string command =
      narrow(registry_text(HKEY_CLASSES_ROOT, prog_id + L"\\shell\\open\\command", nullptr));
  const std::string exe = executable_of(command);
  std::error_code ec;
  bool exists = std::filesystem::exists(path_from_utf8(exe), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw std::runtime_error(ec.message());
  // Firefox has no --app window, so it counts as no default browser here.
  if (!exists || lower_ascii(exe).find("firefox") != std::string::npos) return std::nullopt;
  return exe;
}

std::string expand_env_refs(const std::string& s) {
  const std::wstring in = widen(s);
  DWORD n = ExpandEnvironmentStringsW(in.c_str(), nullptr, 0);
  if (n == 0) return s;
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(in.c_str(), out.data(), n);
  if (n == 0) return s;
  // On success n counts the terminating zero, which the string must not keep.
  out.resize(n - 1);
  return narrow(out);
}

}  // namespace kestrune
