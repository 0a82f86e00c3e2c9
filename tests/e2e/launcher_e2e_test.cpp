// The real binary started in a temporary product folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Starts the real app in a temporary product folder and checks it from outside: its files, its
// trace log, its memory maps, and its answers over HTTP. The usual order is to prepare the folder,
// start an AppProcess, and use the port that wait_until_serving returns. The Served fixture does
// this for tests that need nothing but a running app, while IndexPage repeats one page check for
// different folders. Some results appear only after the app has begun to serve, so tests look for
// those repeatedly, up to a limit.
TEST(Startup, RefusesAFolderWithoutComposeFile) {
  ProductFolder folder(/*with_compose_file=*/false);
  AppProcess app(folder);
  ASSERT_EQ(app.wait_exit(10s), 0);
  EXPECT_NE(
      app.stderr_text().find(
          "docker-compose.yml not found next to this app.\nRun the app from the product folder."),
      std::string::npos);
  // The refusal comes before the trace log and the port file are created, so a wrongly placed app
  // leaves neither behind.
  EXPECT_FALSE(std::filesystem::exists(folder.trace_file()));
  EXPECT_FALSE(std::filesystem::exists(folder.port_file()));
}

// The port file is replaced whole, never rewritten in place: a second start that opened the old
// one meanwhile reads the old number to its end, and the next one reads the new number.
TEST(Startup, ThePortFileIsReplacedWhole) {
  ProductFolder folder;
  std::filesystem::create_directories(folder.port_file().parent_path());
  write_file(folder.port_file(), "1");
  // The open descriptor stays tied to the old file even after another file takes its name. Writing
  // in place would show through it; a replacement does not.
  const int held = ::open(folder.port_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  AppProcess app(folder);
  const int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  char old_text[16] = {};
  // Reads from offset 0 and one byte less than the buffer, so the zero-filled array still ends the
  // string. The result 1 means that the old file holds just its single digit.
  EXPECT_EQ(::pread(held, old_text, sizeof old_text - 1, 0), 1);
  EXPECT_STREQ(old_text, "1");
  ::close(held);
  EXPECT_EQ(read_file(folder.port_file()), std::to_string(port));
  // No temporary file may remain beside the port file once the app is serving.
  for (const auto& e : std::filesystem::directory_iterator(folder.port_file().parent_path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST(Startup, WritesPortFileTracesAndOpensTheControlUrl) {
  ProductFolder folder;
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  EXPECT_EQ(read_file(folder.port_file()), std::to_string(port));  // no line ending

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::string trace;
  // Waits up to 100 times 50 ms, about 5 s, for the last of the three expected messages, so the
  // two earlier ones are in the text by then.
  for (int i = 0; i < 100 && trace.find("ui: fallback browser tab") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
    trace = read_file(folder.trace_file());
  }
  auto start = trace.find("  main: start (kestrune-b02)\n");
  auto serving = trace.find("  main: serving " + url + "\n");
  auto fallback = trace.find("  ui: fallback browser tab\n");
  ASSERT_NE(start, std::string::npos) << trace;
  ASSERT_NE(serving, std::string::npos) << trace;
  ASSERT_NE(fallback, std::string::npos) << trace;
  // Positions in the log stand for order in time: the tab is opened only after the app serves, or
  // the browser could meet a closed port.
  EXPECT_LT(start, serving);
  EXPECT_LT(serving, fallback);
  // The app traces the tab once it has started xdg-open, whose stand-in records the URL a
  // moment later.
  std::string opened = read_file(folder.opened_urls_file());
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    opened = read_file(folder.opened_urls_file());
  }
  // Compares the whole file, so opening the address a second time would fail as well.
  EXPECT_EQ(opened, url + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(folder.local / "KestruneServer" / "ui-profile"));
}

// Whether the process maps a file whose name holds `name`.
bool maps_library(int pid, const std::string& name) {
  // The kernel lists each mapped file by path in this file. A bare "libcrypto" matches whatever
  // version is mapped, while "libcrypto.so.3" matches that one alone.
  return read_file("/proc/" + std::to_string(pid) + "/maps").find(name) != std::string::npos;
}

// libcrypto is loaded to make the certificate, and not before: a start that shows the page and
// makes no certificate neither loads nor relocates it, nor libidn2, which only a host name
// outside ASCII needs.
TEST(Startup, LoadsLibcryptoOnlyToMakeACertificate) {
  ProductFolder folder;
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // Has to stand between the first page and the installation request, because that request is what
  // brings the library in.
  EXPECT_FALSE(maps_library(app.pid(), "libcrypto")) << "libcrypto loaded before the first page";
  EXPECT_FALSE(maps_library(app.pid(), "libidn2")) << "libidn2 loaded before the first page";

  auto res = cli.Post("/api/install", "{}", "application/json");
  ASSERT_TRUE(res);
  const auto cert = folder.product / "data" / "tls" / "server.crt";
  // The installation goes on after the request has been answered, so the file is awaited for up to
  // 600 times 50 ms, about 30 s.
  for (int i = 0; i < 600 && !std::filesystem::exists(cert); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(cert)) << "no certificate made";
  EXPECT_NE(read_file(cert).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_TRUE(maps_library(app.pid(), "libcrypto.so.3"));
}

// Another user's file, or a link, at the trace log's name in a shared folder: the app leaves it
// as it is and traces into its own state folder instead.
TEST(Startup, TracesIntoItsOwnFolderWhenTheSharedNameIsNotItsFile) {
  struct Case {
    const char* name;
    bool link;  // else a file of user nobody
  } cases[] = {{"a link to one of the user's files", true}, {"another user's file", false}};
  for (const auto& c : cases) {
    if (!c.link && ::geteuid() != 0) {
      std::printf("[ NOTE     ] %s: skipped, giving a file away needs root\n", c.name);
      // Moves on to the next case instead of using GTEST_SKIP, which would leave the whole test
      // and with it any remaining case.
      continue;
    }
    ProductFolder folder;
    const auto precious = folder.root.path() / "precious.txt";
    write_file(precious, "mine\n");
    if (c.link) {
      std::filesystem::create_symlink(precious, folder.trace_file());
    } else {
      write_file(folder.trace_file(), "theirs\n");
      // Gives the file away before the app starts, so that the app finds it already owned by
      // someone else.
      ASSERT_EQ(::chown(folder.trace_file().c_str(), 65534, 65534), 0);
    }
    const auto own = folder.local / "KestruneServer" / "kestrune_control_trace.log";
    AppProcess app(folder);
    ASSERT_GT(app.wait_until_serving(), 0) << c.name;
    std::string trace;
    for (int i = 0; i < 100 && trace.find("  main: serving ") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      trace = read_file(own);
    }
    EXPECT_NE(trace.find("  main: start ("), std::string::npos) << c.name << ": " << trace;
    EXPECT_NE(trace.find("  main: serving "), std::string::npos) << c.name << ": " << trace;
    // Had the app followed the link, its trace lines would show up in this file.
    EXPECT_EQ(read_file(precious), "mine\n") << c.name;
    if (c.link) {
      EXPECT_TRUE(std::filesystem::is_symlink(folder.trace_file())) << c.name;
    } else {
      EXPECT_EQ(read_file(folder.trace_file()), "theirs\n") << c.name;
    }
    struct stat st {};
    ASSERT_EQ(::stat(own.c_str(), &st), 0) << c.name;
    // The app's own log may be read and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

// Pairs the state of the folder with the heading the page must show for it. GoogleTest finds
// PrintTo by argument type and prints the heading for a failed case instead of the raw bytes.
struct PageCase {
  bool installed;
  const char* heading;
  friend void PrintTo(const PageCase& c, std::ostream* os) { *os << c.heading; }
};

// Needs no code of its own: it ties the parameter type to the test, and the instantiation below
// supplies the values.
class IndexPage : public ::testing::TestWithParam<PageCase> {};

TEST_P(IndexPage, ServesTheFrameWithThePageForTheFolder) {
  ProductFolder folder;
  // An empty .env is enough, since its presence and not its content makes the folder count as
  // installed.
  if (GetParam().installed) write_file(folder.product / ".env", "");
  // The page has to show just the part between the quotes, "2.3.1".
  write_file(folder.product / "__version__.txt", "__version__ = \"2.3.1\"\n");
  AppProcess app(folder);
  int port = app.wait_until_serving();
  ASSERT_GT(port, 0);
  httplib::Client cli("127.0.0.1", port);
  auto res = cli.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  const std::string& html = res->body;
  EXPECT_EQ(html.rfind("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">", 0), 0u);
  for (const char* size : {"32x32", "64x64", "256x256"}) {
    EXPECT_NE(html.find(std::string("<link rel=\"icon\" sizes=\"") + size +
                        "\" href=\"data:image/png;base64,iVBORw0KGgo"),
              std::string::npos)
        << size;
  }
  EXPECT_NE(html.find("<title>Kestrune Server</title><style>"), std::string::npos);
  EXPECT_NE(html.find("<body><div class=\"sidebar\" role=\"banner\"><h1>Kestrune</h1>"
                      "<div class=\"ed\">Server Edition</div>"
                      "<div class=\"nav on\" aria-current=\"page\">Status</div>"
                      "<div class=\"foot\">v<span id=\"ver\">2.3.1</span>&nbsp;&nbsp;"),
            std::string::npos);
  EXPECT_NE(html.find(std::string("<div class=\"main\" role=\"main\"><h2>") + GetParam().heading +
                      "</h2>"),
            std::string::npos);
  // With no action under way, the page starts reading events where they stood when it was served.
  const std::string script = "</div><script>var pollFrom = ";
  const auto from_at = html.find(script);
  ASSERT_NE(from_at, std::string::npos);
  // Takes the text from right behind "var pollFrom = " up to the next semicolon, so "var pollFrom
  // = 0;" gives "0".
  const std::string from =
      html.substr(from_at + script.size(), html.find(';', from_at) - from_at - script.size());
  // Needed beside the digit check, because find_first_not_of finds nothing in an empty string
  // either and would let it pass.
  EXPECT_FALSE(from.empty());
  EXPECT_EQ(from.find_first_not_of("0123456789"), std::string::npos) << from;
  EXPECT_NE(html.find(script + from + ";\nvar servedAtEvent = " + from + ";\n"), std::string::npos);
  EXPECT_NE(html.find("var since = pollFrom;"), std::string::npos);
  // The search starts at the body, so the head is not covered by this check.
  EXPECT_EQ(html.find("http://", html.find("<body>")), std::string::npos)
      << "the page must not refer to anything outside itself";
}

INSTANTIATE_TEST_SUITE_P(Folders, IndexPage,
                         ::testing::Values(PageCase{false, "Set up"}, PageCase{true, "Status"}));

// Starts a fresh app for each test, so no events or connections carry over. A failed ASSERT in
// SetUp makes GoogleTest leave out the test body, which can therefore rely on port_ being valid.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_unique<AppProcess>(folder_);
    port_ = app_->wait_until_serving();
    ASSERT_GT(port_, 0);
  }
  std::string host(const std::string& name) const { return name + ":" + std::to_string(port_); }

  // Declared before app_ and so destroyed after it: the folder still exists while the process
  // object is torn down.
  ProductFolder folder_;
  std::unique_ptr<AppProcess> app_;
  int port_ = 0;
};

TEST_F(Served, FirstPollIsEmpty) {
  httplib::Client cli("127.0.0.1", port_);
  // A missing, non-numeric or far too large negative position is treated like 0 and answered with
  // 200, not with an error.
  for (const char* query : {"/api/poll", "/api/poll?since=0", "/api/poll?since=abc",
                            "/api/poll?since=-99999999999999999999999"}) {
    auto res = cli.Get(query);
    ASSERT_TRUE(res) << query;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // Compares parsed values, so spacing and the order of keys don't matter.
    EXPECT_EQ(nlohmann::json::parse(res->body), nlohmann::json::parse(R"({"next":0,"events":[]})"))
        << query;
  }
}

TEST_F(Served, AnswersWithTheRightStatus) {
  struct Case {
    const char* method;
    const char* path;
    std::string host;
    // Without a value no Origin header is sent, as opposed to the literal text "null", which has
    // to be refused.
    std::optional<std::string> origin;
    int status;
  };
  const std::string port = std::to_string(port_);
  // The rows also fix the order of the checks: Host and Origin come before path and method.
  // "/nothing" gives 404 under the app's own name but 403 under a foreign one, and a POST to
  // "/api/poll" changes from 405 to 403 with a foreign Origin. Names are compared whole, without
  // regard to case and together with the port, so "127.0.0.1.evil.example" and port 1 both fail.
  const Case cases[] = {
      {"GET", "/", host("127.0.0.1"), std::nullopt, 200},
      {"GET", "/", host("localhost"), std::nullopt, 200},
      {"GET", "/api/poll", host("LocalHost"), std::nullopt, 200},
      {"GET", "/nothing", host("127.0.0.1"), std::nullopt, 404},
      {"POST", "/api/poll", host("127.0.0.1"), std::nullopt, 405},
      {"PUT", "/", host("127.0.0.1"), std::nullopt, 405},
      {"POST", "/api/poll", host("127.0.0.1"), "http://127.0.0.1:" + port, 405},
      // Web pages elsewhere must not drive the app: DNS rebinding and cross-site requests.
      {"GET", "/", host("evil.example"), std::nullopt, 403},
      {"GET", "/api/poll", host("evil.example"), std::nullopt, 403},
      {"GET", "/nothing", host("127.0.0.1.evil.example"), std::nullopt, 403},
      {"GET", "/", "127.0.0.1:1", std::nullopt, 403},
      {"POST", "/api/poll", host("127.0.0.1"), std::string("http://evil.example"), 403},
      {"POST", "/api/poll", host("127.0.0.1"), std::string("null"), 403},
      {"POST", "/api/poll", host("127.0.0.1"), "http://127.0.0.1:" + port + ".evil.example", 403},
  };
  httplib::Client cli("127.0.0.1", port_);
  for (const auto& c : cases) {
    auto res = send_as(cli, c.method, c.path, c.host, c.origin);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status)
        << c.method << " " << c.path << " Host " << c.host << " Origin " << c.origin.value_or("-");
  }
}

// Opens a TCP connection to the app; with `request`, sends one keep-alive request and reads the
// answer, then leaves the connection open and idle.
int open_idle_connection(int port, bool request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  if (request) {
    std::string req = "GET /api/poll HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: keep-alive\r\n\r\n";
    if (::send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
    char buf[512];
    // One read is enough to know that the app has answered; the content isn't looked at. Failures
    // give -1, which the caller asserts against.
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return -1;
  }
  return fd;
}

TEST_F(Served, IdleKeepAliveConnectionsDoNotHoldTheWorkers) {
  std::vector<int> idle;
  // Ten connections outnumber the 8 workers. The first five have had one answer and the other five
  // have never sent anything, so both kinds of idleness are covered.
  for (int i = 0; i < 10; ++i) {
    int fd = open_idle_connection(port_, /*request=*/i < 5);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // Were the idle connections holding the 8 workers, this poll would wait for the 5 s
  // keep-alive time-out of one of them.
  httplib::Client cli("127.0.0.1", port_);
  auto begin = std::chrono::steady_clock::now();
  auto res = cli.Get("/api/poll");
  auto waited = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The limit lies well below the 5 s time-out, so a poll that had to wait for a worker can't pass
  // by chance.
  EXPECT_LT(waited, 2s);
  // Closed only after the measurement, as closing earlier would free the workers and prove
  // nothing.
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace kestrune::testing
