// A client of the app's server that is a Windows process, for the tests under Wine: the app serves
// its own user's processes only, and a Linux process (curl) is none of Wine's, so Wine cannot tell
// whose it is.
//   http-get.exe [--status] [--host HOST] [--post JSON] PORT PATH
// Prints the answer's body, or with --status its status code; exits 0 on a 2xx answer, 22 on
// another (as curl -f does), 7 when there is none. With --post it posts JSON instead of a GET.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <httplib.h>

int main(int argc, char** argv) {
  bool status_only = false;
  std::string host;
  std::optional<std::string> post;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--status") {
      status_only = true;
    } else if (a == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (a == "--post" && i + 1 < argc) {
      post = argv[++i];
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: http-get [--status] [--host HOST] [--post JSON] PORT PATH\n");
    return 2;
  }
  const int port = std::atoi(argv[i]);
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(5);
  cli.set_read_timeout(10);
  httplib::Headers headers;
  if (!host.empty()) headers.emplace("Host", host);
  const auto res = post ? cli.Post(argv[i + 1], headers, *post, "application/json")
                        : cli.Get(argv[i + 1], headers);
  if (!res) return 7;
  _setmode(_fileno(stdout), _O_BINARY);
  const std::string out = status_only ? std::to_string(res->status) : res->body;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return res->status >= 200 && res->status < 300 ? 0 : 22;
}
