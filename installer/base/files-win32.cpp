/*
 * Writes a file's bytes to disk on Windows, optionally with an access list that names the current
 * user alone. write_whole_file gets a security descriptor from owner_only_security as one block of
 * bytes and hands it to CreateFileW. Both report failure as std::system_error with the Windows
 * error code, which write_file_atomically turns into a message about the target file.
 */
#include <windows.h>

#include <system_error>
#include <vector>

#include "base/base.h"

namespace kestrune {

std::vector<unsigned char> owner_only_security() {
  const auto fail = [](DWORD err) {
    return std::system_error(static_cast<int>(err), std::system_category(),
                             "Cannot make an access list for the user alone");
  };
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) throw fail(GetLastError());
  DWORD n = 0;
  // Expected to fail: it only stores in n the room needed for TOKEN_USER and the SID that its
  // pointer refers to, inside the same buffer.
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  // DWORD elements keep the structure aligned, and the extra one keeps the buffer non-empty when n
  // is 0. For n = 44 this gives 12 elements.
  std::vector<DWORD> user((n + sizeof(DWORD) - 1) / sizeof(DWORD) + 1);
  const BOOL got = GetTokenInformation(token, TokenUser, user.data(), n, &n);
  // Saved before CloseHandle, which may change the last error.
  const DWORD token_error = GetLastError();
  CloseHandle(token);
  if (!got) throw fail(token_error);
  PSID sid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;

  // SidStart inside ACCESS_ALLOWED_ACE is already the SID's first DWORD, so it is taken off once:
  // a 28-byte SID needs 8 + 12 - 4 + 28 = 44 bytes.
  const DWORD acl_bytes =
      sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  std::vector<DWORD> acl_buf((acl_bytes + sizeof(DWORD) - 1) / sizeof(DWORD));
  auto* acl = reinterpret_cast<PACL>(acl_buf.data());
  SECURITY_DESCRIPTOR sd{};
  // Protected: nothing the folder hands down applies (in a folder made at a drive's root, every
  // user may read what inherits its rights).
  if (!InitializeAcl(acl, acl_bytes, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    throw fail(GetLastError());
  }
  DWORD size = 0;
  // sd points into acl_buf and user, which end with this function, so the result must be the
  // self-relative form. This first call only asks for its size.
  MakeSelfRelativeSD(&sd, nullptr, &size);
  std::vector<unsigned char> out(size);
  if (size == 0 || !MakeSelfRelativeSD(&sd, out.data(), &size)) throw fail(GetLastError());
  return out;
}

void write_whole_file(const std::filesystem::path& file, const std::string& content,
                      bool owner_only) {
  const auto fail = [&](DWORD err) {
    return std::system_error(static_cast<int>(err), std::system_category(),
                             "Cannot write " + path_to_utf8(file));
  };
  // The access list is the file's from the moment it exists; a rename keeps it.
  std::vector<unsigned char> security;
  if (owner_only) security = owner_only_security();
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), security.data(), FALSE};
  HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, owner_only ? &sa : nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fail(GetLastError());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // WriteFile counts in a DWORD, so 2.5 GiB goes out in at least three calls.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, p, chunk, &written, nullptr) || written == 0) {
      DWORD err = GetLastError();
      CloseHandle(h);
      // A write that makes no progress and leaves no error code is reported as a full disk.
      throw fail(err ? err : ERROR_DISK_FULL);
    }
    p += written;
    left -= written;
  }
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    throw fail(err);
  }
  CloseHandle(h);
}

}  // namespace kestrune
