// The HTTP library's internals the app reaches: written for one version of the library, and
// each accessor reading the member it names.
#include "web/httplib-internals.h"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

namespace hi = httplib_internals;

// An upgrade of the library stops here: check every use in web/httplib-internals.h against the
// new version's source, then update kHttplibVersion.
TEST(HttplibInternals, WrittenForTheStagedLibrary) {
  EXPECT_STREQ(CPPHTTPLIB_VERSION, hi::kHttplibVersion);
  EXPECT_STREQ(hi::kHttplibVersion, "0.11.4");
}

TEST(HttplibInternals, AccessorsReadWhatTheSettersSet) {
  httplib::Server svr;
  svr.set_keep_alive_max_count(7);
  svr.set_keep_alive_timeout(3);
  svr.set_read_timeout(11, 0);
  svr.set_write_timeout(13, 0);
  EXPECT_EQ(hi::keep_alive_max_requests(svr), 7u);
  EXPECT_EQ(hi::keep_alive_timeout_s(svr), 3);
  EXPECT_EQ(hi::read_timeout_s(svr), 11);
  EXPECT_EQ(hi::write_timeout_s(svr), 13);

  EXPECT_EQ(hi::listening_socket(svr).load(), INVALID_SOCKET);
  const int port = svr.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  const socket_t s = hi::listening_socket(svr).load();
  ASSERT_NE(s, INVALID_SOCKET);
  std::string ip;
  int local_port = 0;
  hi::local_ip_and_port(s, ip, local_port);
  EXPECT_EQ(ip, "127.0.0.1");
  EXPECT_EQ(local_port, port);
  hi::close_socket(hi::listening_socket(svr).exchange(INVALID_SOCKET));
}

}  // namespace
}  // namespace kestrune
