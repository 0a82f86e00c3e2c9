// Prints who a file's access list lets in, one line per entry, for the tests under Wine:
// "user" (this process's user), "system", or "other SID"; an entry that is not an allowing one
// prints "type N", and a file without an access list, which lets everyone in, "everyone".
//   file-acl.exe PATH
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc != 2) {
    std::fprintf(stderr, "usage: file-acl PATH\n");
    return 2;
  }
  HANDLE token = nullptr;
  DWORD user[64];
  DWORD n = sizeof user;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) ||
      !GetTokenInformation(token, TokenUser, user, n, &n)) {
    std::fprintf(stderr, "file-acl: cannot tell this process's user\n");
    return 1;
  }
  CloseHandle(token);
  PSID me = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;

  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  const DWORD got = GetNamedSecurityInfoW(argv[1], SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                          nullptr, nullptr, &dacl, nullptr, &sd);
  if (got != ERROR_SUCCESS) {
    std::fprintf(stderr, "file-acl: cannot read the access list (error %lu)\n", got);
    return 1;
  }
  if (!dacl) std::printf("everyone\n");
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return 1;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) {
      std::printf("type %u\n", static_cast<unsigned>(allowed->Header.AceType));
      continue;
    }
    PSID who = reinterpret_cast<PSID>(&allowed->SidStart);
    if (EqualSid(who, me)) {
      std::printf("user\n");
    } else if (IsWellKnownSid(who, WinLocalSystemSid)) {
      std::printf("system\n");
    } else {
      LPSTR text = nullptr;
      std::printf("other %s\n", ConvertSidToStringSidA(who, &text) ? text : "?");
      LocalFree(text);
    }
  }
  LocalFree(sd);
  LocalFree(argv);
  return 0;
}
