// Plays the user in front of the app's error message box: waits (up to 60 s) for the box
// captioned "Kestrune Server", prints its text (UTF-8) and its icon/button style, and presses OK.
// Exits 1 when no such box appears.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

}  // namespace

int main() {
  for (int i = 0; i < 600; ++i) {
    HWND box = FindWindowW(L"#32770", L"Kestrune Server");
    if (box) {
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);  // the message's static control
      bool has_cancel = GetDlgItem(box, IDCANCEL) != nullptr;
      bool has_ok = GetDlgItem(box, IDOK) != nullptr || GetDlgItem(box, 2) != nullptr;
      std::printf("%s\n", utf8(text).c_str());
      std::printf("ok-button=%d cancel-button=%d\n", has_ok ? 1 : 0, has_cancel ? 1 : 0);
      std::fflush(stdout);
      PostMessageW(box, WM_COMMAND, IDOK, 0);
      return 0;
    }
    Sleep(100);
  }
  return 1;
}
