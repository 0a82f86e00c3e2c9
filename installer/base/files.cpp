/*
 * Reads whole files and replaces them so that a reader finds either the old content or the new.
 * write_file_atomically clears old temporaries, writes a new one beside the target through
 * write_whole_file, then renames it over the target. The temporary must share the target's folder,
 * since a rename cannot cross file systems.
 */
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/base.h"

namespace kestrune {

namespace {

std::string random_suffix() {
  // One generator per thread, so no lock is needed. The buffer below fits 16 hex digits and the
  // terminator.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(gen()));
  return buf;
}

constexpr const char* kTempMark = ".tmp-";

// Removes what an earlier writer of `file` left behind when it was killed mid-write.
void remove_stale_temporaries(const std::filesystem::path& file) {
  const std::string prefix = path_to_utf8(file.filename()) + kTempMark;
  std::error_code ec;
  std::filesystem::directory_iterator it(file.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // A match at position 0 means "starts with": for a.txt, a.txt.tmp-01 goes and b.txt.tmp-01
    // stays.
    if (path_to_utf8(it->path().filename()).rfind(prefix, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

void write_file_atomically(const std::filesystem::path& file, const std::string& content,
                           bool owner_only) {
  remove_stale_temporaries(file);
  auto tmp = file;
  tmp += kTempMark + random_suffix();
  try {
    write_whole_file(tmp, content, owner_only);
  } catch (const std::system_error& e) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    // The user never sees the temporary file: the failure is the target's.
    throw std::runtime_error("Cannot write " + path_to_utf8(file) + ": " + e.code().message() +
                             ".");
  }
  std::error_code ec;
  auto existing = std::filesystem::status(file, ec);
  // A replaced file's permissions carry over, except with owner_only, where the old ones could be
  // wider than those just set.
  if (!owner_only && !ec && std::filesystem::exists(existing)) {
    std::filesystem::permissions(tmp, existing.permissions(), ec);
  }
  // Until this succeeds the target is untouched; on failure only the temporary is removed.
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    throw std::runtime_error("Cannot write " + path_to_utf8(file) + ": " + ec.message() + ".");
  }
}

}  // namespace kestrune
