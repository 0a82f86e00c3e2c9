// run_streaming: standard input from a file region and standard output into a file, as bytes.
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/base.h"
#include "fixtures.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr double kTimeoutS = 120;

// Every byte value, then the line endings and the NUL that text handling would change or cut.
std::string every_byte() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s + "\r\n\n\r\r\r\n" + std::string(1, '\0') + "\x1a\r";
}

// Bytes of no pattern, more than any buffer or pipe on the way holds, in no round number.
std::string random_bytes(std::size_t n) {
  std::mt19937 gen(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Content {
  const char* name;
  std::string bytes;
};
const std::vector<Content>& contents() {
  static const std::vector<Content> all = {{"every byte value", every_byte()},
                                           {"3 MB", random_bytes(3 * 1024 * 1024 + 17)}};
  return all;
}

#ifndef _WIN32
std::string quoted(const fs::path& p) {
  return "'" + p.string() + "'";
}

// Whether this thread has SIGPIPE blocked or pending: a feed must leave neither behind.
bool sigpipe_left_behind() {
  sigset_t mask, pending;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  sigpending(&pending);
  return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

TEST(Streams, BytesPassUntouchedBothWays) {
  // Each way passes the file `src` of `size` bytes through a command; what arrived.
  struct Way {
    const char* name;
    std::function<std::string(const fs::path& dir, const fs::path& src, std::size_t size,
                              CommandResult& r)>
        pass;
  } ways[] = {
      {"out into a file",
       [](const fs::path& dir, const fs::path& src, std::size_t, CommandResult& r) {
         write_file(dir / "out", "");
         r = run_streaming({"cat", src.string()}, kTimeoutS, {.out = dir / "out"});
         return read_file(dir / "out");
       }},
      {"in from the file itself",
       [](const fs::path& dir, const fs::path& src, std::size_t, CommandResult& r) {
         r = run_streaming({"sh", "-c", "cat > " + quoted(dir / "in")}, kTimeoutS,
                           {.in = FileRegion{src, 0, std::nullopt}});
         return read_file(dir / "in");
       }},
      {"in fed from a region",
       [](const fs::path& dir, const fs::path& src, std::size_t size, CommandResult& r) {
         r = run_streaming({"sh", "-c", "cat > " + quoted(dir / "in")}, kTimeoutS,
                           {.in = FileRegion{src, 0, size}});
         return read_file(dir / "in");
       }},
      {"in and out at once",
       [](const fs::path& dir, const fs::path& src, std::size_t size, CommandResult& r) {
         write_file(dir / "out", "");
         r = run_streaming({"cat"}, kTimeoutS,
                           {.in = FileRegion{src, 0, size}, .out = dir / "out"});
         return read_file(dir / "out");
       }},
  };
  for (const auto& c : contents()) {
    for (const auto& way : ways) {
      TempDir dir;
      write_file(dir.path() / "src", c.bytes);
      CommandResult r;
      const std::string arrived = way.pass(dir.path(), dir.path() / "src", c.bytes.size(), r);
      EXPECT_TRUE(r.ok()) << c.name << ", " << way.name << ": " << r.err;
      EXPECT_EQ(r.out, "") << c.name << ", " << way.name;
      EXPECT_TRUE(arrived == c.bytes)
          << c.name << ", " << way.name << ": " << arrived.size() << " bytes of " << c.bytes.size();
    }
  }
}

TEST(Streams, ARegionDeliversExactlyItsBytesThenItsEnd) {
  const std::string file = random_bytes(300000);
  const struct {
    std::uint64_t offset;
    std::optional<std::uint64_t> length;
  } cases[] = {
      {0, 0},      {0, 1},      {12345, 100},           {70001, 200001},        {299999, 1},
      {0, 300000}, {300000, 0}, {150000, std::nullopt}, {300000, std::nullopt},
  };
  TempDir dir;
  write_file(dir.path() / "src", file);
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.offset) + "+" +
                             (c.length ? std::to_string(*c.length) : std::string("the rest"));
    write_file(dir.path() / "out", "");
    // cat ends only at the end of its input.
    const auto r = run_streaming(
        {"cat"}, kTimeoutS,
        {.in = FileRegion{dir.path() / "src", c.offset, c.length}, .out = dir.path() / "out"});
    EXPECT_TRUE(r.ok()) << name << ": " << r.err;
    EXPECT_TRUE(read_file(dir.path() / "out") ==
                file.substr(c.offset, c.length.value_or(std::string::npos)))
        << name;
  }
}

TEST(Streams, OutputComesAfterWhatTheFileHolds) {
  TempDir dir;
  const fs::path out = dir.path() / "backup";
  write_file(out, "header\r\n");
  for (const char* part : {"one\\r\\n", "two"}) {
    const auto r = run_streaming({"printf", part}, kTimeoutS, {.out = out});
    EXPECT_TRUE(r.ok()) << r.err;
  }
  EXPECT_EQ(read_file(out), "header\r\none\r\ntwo");
}

// Standard error as run() reads it, only its end kept; standard output captured when it goes to
// no file.
TEST(Streams, StandardErrorKeepsItsEndAndOutputWithoutAFileIsCaptured) {
  TempDir dir;
  const std::string text = "caf\xC3\xA9\r\nend";
  write_file(dir.path() / "src", text);
  const FileRegion all{dir.path() / "src", 0, text.size()};
  auto r =
      run_streaming({"sh", "-c", "cat; for i in $(seq 2000); do echo line $i >&2; done; exit 2"},
                    kTimeoutS, {.in = all});
  EXPECT_EQ(r.rc, 2) << r.err;
  EXPECT_EQ(r.out, "caf\xC3\xA9\nend");
  EXPECT_LE(r.err.size(), 4096u);
  EXPECT_EQ(r.err.rfind("line ", 0), 0u) << r.err.substr(0, 20);
  EXPECT_TRUE(r.err.ends_with("\nline 2000\n")) << r.err;

  write_file(dir.path() / "out", "");
  r = run_streaming({"sh", "-c", "cat; printf '\\377' >&2"}, kTimeoutS,
                    {.in = all, .out = dir.path() / "out"});
  EXPECT_EQ(r.failure, CommandFailure::not_text) << r.err;
}

// The input is more than the pipe holds, so that its feed meets the command's end; the commands
// run side by side, each thread's SIGPIPE its own.
TEST(Streams, ACommandThatStopsReadingItsInputEndsWithItsOwnStatus) {
  const struct {
    const char* script;
    int rc;
    const char* out;
  } cases[] = {
      {"exec <&-; exit 3", 3, ""},
      {"head -c 10 > /dev/null; exit 4", 4, ""},
      {"exec <&-; echo goes on", 0, "goes on\n"},
      {"exit 0", 0, ""},
  };
  TempDir dir;
  const std::string input = random_bytes(4 * 1024 * 1024);
  write_file(dir.path() / "src", input);
  constexpr std::size_t kCases = std::size(cases);
  CommandResult results[kCases];
  bool left_behind[kCases] = {};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kCases; ++i) {
    threads.emplace_back([&, i] {
      results[i] = run_streaming({"sh", "-c", cases[i].script}, kTimeoutS,
                                 {.in = FileRegion{dir.path() / "src", 0, input.size()}});
      left_behind[i] = sigpipe_left_behind();
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < kCases; ++i) {
    const auto& r = results[i];
    const char* script = cases[i].script;
    EXPECT_EQ(r.failure, CommandFailure::none) << script << ": " << r.err;
    EXPECT_EQ(r.rc, cases[i].rc) << script;
    EXPECT_EQ(r.out, cases[i].out) << script;
    EXPECT_FALSE(left_behind[i]) << script;
  }
}

#endif  // !_WIN32

// docker cp as the double answers it, on every platform: a stopped container's files as a tar
// stream out, and one in.
class StreamsThroughDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", (path_to_utf8(bin_.path()) + testing::kPathListSeparator +
                      env_var("PATH").value_or(""))
                         .c_str());
    env_.set("KESTRUNE_DOCKER_STATE", path_to_utf8(state_.path()).c_str());
    docker_.set_container("exited");
  }
  const std::vector<std::string> cp_out_ = {"docker", "cp", "-a", "kestrune-kestrune-1:/data", "-"};
  const std::vector<std::string> cp_in_ = {"docker", "cp", "-a", "-", "kestrune-kestrune-1:/"};
  TempDir bin_, state_, dir_;
  testing::ScopedEnv env_;
  testing::DockerDouble docker_{bin_.path(), state_.path()};
};

TEST_F(StreamsThroughDocker, BytesPassUntouchedBothWays) {
  int ins = 0;
  for (const auto& c : contents()) {
    // Out, after a header of the backup file's own; then back in from after the header to the
    // file's end, and from between the header and a trailer.
    const fs::path backup = dir_.path() / "backup";
    write_file(backup, "HDR");
    write_file(state_.path() / "cp-out.tar", c.bytes);
    auto r = run_streaming(cp_out_, kTimeoutS, {.out = backup});
    EXPECT_TRUE(r.ok()) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(read_file(backup) == "HDR" + c.bytes) << c.name;

    for (const bool trailer : {false, true}) {
      if (trailer) write_file(backup, "HDR" + c.bytes + "TRAILER");
      const FileRegion region{
          backup, 3, trailer ? std::optional<std::uint64_t>(c.bytes.size()) : std::nullopt};
      r = run_streaming(cp_in_, kTimeoutS, {.in = region});
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.err;
      const fs::path kept = state_.path() / ("cp-in-" + std::to_string(++ins) + ".tar");
      EXPECT_TRUE(read_file(kept) == c.bytes) << c.name << (trailer ? ", a region" : ", the rest");
    }
  }
  // Nothing of the app's, no pipe end or file of a stream, reached the command.
  for (const auto& call : docker_.calls()) EXPECT_EQ(call["fds"], nlohmann::json::array());
}

TEST_F(StreamsThroughDocker, ACommandThatFailsOrHangsEndsTheRun) {
  const std::string input = random_bytes(4 * 1024 * 1024);
  write_file(dir_.path() / "src", input);
  const FileRegion region{dir_.path() / "src", 0, input.size()};
  write_file(dir_.path() / "out", "HDR");

  // Told to fail, cp reads none of its input.
  const std::string refused = "Error response from daemon: container is marked for removal\n";
  docker_.behave("cp", {{"rc", 1}, {"stderr", refused}});
  auto r = run_streaming(cp_in_, kTimeoutS, {.in = region});
  EXPECT_EQ(r.failure, CommandFailure::none) << r.err;
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, refused);

  docker_.normal("cp");
  docker_.remove_container();
  r = run_streaming(cp_out_, kTimeoutS, {.out = dir_.path() / "out"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.err, "Error response from daemon: No such container: kestrune-kestrune-1\n");
  EXPECT_EQ(read_file(dir_.path() / "out"), "HDR");

  docker_.set_container("exited");
  docker_.behave("cp", {{"hang", true}});
  r = run_streaming(cp_in_, 1, {.in = region});
  EXPECT_EQ(r.failure, CommandFailure::timed_out) << r.err;
  r = run_streaming(cp_out_, 1, {.out = dir_.path() / "out"});
  EXPECT_EQ(r.failure, CommandFailure::timed_out) << r.err;
}

// A backup file that changes under a restore must not be restored in part as if it were whole.
TEST_F(StreamsThroughDocker, AnInputFileThatEndsBeforeItsRegionKillsTheCommand) {
  const fs::path src = dir_.path() / "src";
  write_file(src, random_bytes(1024 * 1024));
  // Held before it reads a byte, while the file is cut short.
  docker_.hold("cp");
  CommandResult r;
  std::thread restore([&] {
    r = run_streaming(cp_in_, kTimeoutS, {.in = FileRegion{src, 0, 1024 * 1024}});
  });
  const bool held = docker_.wait_held("cp");
  fs::resize_file(src, 100000);
  docker_.release("cp");
  restore.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(r.failure, CommandFailure::input_failed) << r.err;
  EXPECT_EQ(r.err, "cannot read the input of docker: the file ended before its region did");
  EXPECT_FALSE(fs::exists(state_.path() / "cp-in-1.tar"));
}

TEST_F(StreamsThroughDocker, FilesThatCannotBeUsedAreNotStarted) {
  const fs::path missing = dir_.path() / "missing";
  const fs::path folder = dir_.path();
  const fs::path short_file = dir_.path() / "short";
  write_file(short_file, "0123456789");
  const auto open_error = [](const fs::path& p, const char* what, const std::string& why) {
    return "cannot open " + path_to_utf8(p) + " for its " + what + ": " + why;
  };
#ifdef _WIN32
  const std::string no_file = system_error_text(ERROR_FILE_NOT_FOUND);
  const std::string out_folder = system_error_text(ERROR_ACCESS_DENIED);
  const std::string in_folder = open_error(folder, "input", out_folder);
#else
  const std::string no_file = std::strerror(ENOENT);
  const std::string out_folder = std::strerror(EISDIR);
  // A folder opens for reading here, but is no file to read.
  const std::string in_folder = path_to_utf8(folder) + " is not a file";
#endif
  const struct {
    const char* name;
    CommandStreams streams;
    std::string err;
  } cases[] = {
      {"no output file", {.out = missing}, open_error(missing, "output", no_file)},
      {"a folder for the output", {.out = folder}, open_error(folder, "output", out_folder)},
      {"no input file", {.in = FileRegion{missing, 0, 1}}, open_error(missing, "input", no_file)},
      {"a folder for the input", {.in = FileRegion{folder, 0, std::nullopt}}, in_folder},
      {"a region past the file's end",
       {.in = FileRegion{short_file, 5, 6}},
       path_to_utf8(short_file) + " holds 10 bytes, fewer than its input reaches"},
      {"a start past the file's end",
       {.in = FileRegion{short_file, 11, std::nullopt}},
       path_to_utf8(short_file) + " holds 10 bytes, fewer than its input reaches"},
  };
  for (const auto& c : cases) {
    const auto r = run_streaming(cp_in_, kTimeoutS, c.streams);
    EXPECT_EQ(r.failure, CommandFailure::not_started) << c.name;
    EXPECT_EQ(r.err, "cannot run docker: " + c.err) << c.name;
  }
  EXPECT_EQ(docker_.calls().size(), 0u);
}

}  // namespace
}  // namespace kestrune
