#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "container/container.h"
#include "fixtures.h"
#include "launcher/launcher.h"
#ifndef _WIN32
#include "base/spawn-posix.h"
#endif

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

// What follow_output handed out, and its result. `stop_at` names the line on which the reader
// asks to end the command.
struct Followed {
  // In the order of arrival. A nullopt entry is not a line: it is the notice that the command has
  // settled, still running after settle_s.
  std::vector<std::optional<std::string>> got;
  // The lines went to the reader, so out stays empty here; err holds the end of stderr or the
  // runner's own reason.
  CommandResult r;
  // Time from before the start until follow_output returned, so it includes the killing of the
  // command where that happens.
  std::chrono::steady_clock::duration took{};
};
// Runs cmd to its end and records what the reader saw. Tests that don't want a settled notice pass
// a settle_s far beyond the command's life, such as 60. `also` is called for the notice as well as
// for lines, so it must cope with nullopt.
Followed follow(const std::vector<std::string>& cmd, double settle_s,
                const std::optional<std::string>& stop_at = std::nullopt,
                const std::function<void(const std::optional<std::string>&)>& also = nullptr) {
  Followed f;
  auto begin = std::chrono::steady_clock::now();
  f.r = follow_output(cmd, settle_s, [&](const std::optional<std::string>& line) {
    f.got.push_back(line);
    if (also) also(line);
    // False ends the command. The test for stop_at comes first because two empty optionals compare
    // equal: without it, the settled notice would end a command that nobody asked to stop.
    return !(stop_at && line == stop_at);
  });
  f.took = std::chrono::steady_clock::now() - begin;
  return f;
}

using Lines = std::vector<std::optional<std::string>>;

#ifndef _WIN32
// Whether the process is gone (reaped, or a zombie that kill(0) still finds), within 2 s.
bool ends(pid_t pid) {
  // 100 tries 20 ms apart make the 2 s. A kill takes effect a little after the call that sends it,
  // so one look could come too early.
  for (int i = 0; i < 100; ++i) {
    // In /proc/PID/stat the state letter follows the program's name in parentheses, so ") Z" is a
    // zombie: dead, but not yet reaped by its parent.
    if (::kill(pid, 0) != 0 ||
        read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Real POSIX children, started through sh and printf.
TEST(Runner, KeepsExitStatusAndStreamsApart) {
  // A null out marks the case with large output, whose expected text is built in the loop instead.
  struct Case {
    const char* script;
    int rc;
    const char* out;
    const char* err;
  } cases[] = {
      {"printf out; printf err >&2; exit 3", 3, "out", "err"},
      {"printf 'warning' >&2", 0, "", "warning"},  // status 0 with text on stderr
      {"exit 0", 0, "", ""},
      // More than a pipe's buffer on both streams at once must not block the command.
      {"head -c 300000 /dev/zero | tr '\\0' a; head -c 300000 /dev/zero | tr '\\0' b >&2", 0,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto r = run({"sh", "-c", c.script});
    EXPECT_EQ(r.rc, c.rc) << c.script;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.script;
      EXPECT_EQ(r.err, c.err) << c.script;
    } else {
      // 300000 bytes are well over a Linux pipe's usual 64 KiB. The script fills stdout first and
      // stderr second, so a runner that read one stream to its end before the other would
      // deadlock: the child would block on the full pipe while the runner waited for the other to
      // close.
      EXPECT_EQ(r.out, std::string(300000, 'a'));
      EXPECT_EQ(r.err, std::string(300000, 'b'));
    }
  }
}

// A program that cannot be found gives rc 1 and an err that names it, through run and
// follow_output alike. The followed form never calls its reader, hence no lines.
TEST(Runner, MissingProgramIsAResult) {
  auto r = run({"kestrune-no-such-program", "x"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("kestrune-no-such-program"), std::string::npos) << r.err;

  auto f = follow({"kestrune-no-such-program"}, 0.1);
  EXPECT_EQ(f.got, Lines{});
  EXPECT_EQ(f.r.rc, 1);
  EXPECT_NE(f.r.err.find("kestrune-no-such-program"), std::string::npos) << f.r.err;
}

// The set-up step that fail_chosen_step fails, and the error number it fails with.
std::string failing_step;
// Any error number other than 0 would do; the tests compare its strerror text, not the number.
constexpr int kFailingStepError = EMFILE;

// Called with the name of a step about to be made: 0 lets it go ahead, another value is taken as
// that step's error. It is a plain function without captures, so the choice reaches it through
// failing_step, which must be set before the command starts.
int fail_chosen_step(const char* step) {
  return failing_step == step ? kFailingStepError : 0;
}

TEST(Runner, AFailedSpawnSetUpStepIsAResultWithItsReason) {
  static const char* const kSteps[] = {
      "posix_spawn_file_actions_init",
      "posix_spawn_file_actions_addopen",
      "posix_spawn_file_actions_adddup2",
      "posix_spawn_file_actions_addchdir_np",
      "posix_spawn_file_actions_addclosefrom_np",
      "posix_spawnattr_init",
      "posix_spawnattr_setpgroup",
      "posix_spawnattr_setsigmask",
      "posix_spawnattr_setsigdefault",
      "posix_spawnattr_setflags",
  };
  struct Seam {
    Seam() { spawn_step_fault.store(fail_chosen_step); }
    ~Seam() { spawn_step_fault.store(nullptr); }
  };
  {
    Seam seam;
    for (const char* step : kSteps) {
      failing_step = step;
      auto r = run({"sh", "-c", "echo ran"});
      EXPECT_EQ(r.rc, 1) << step;
      EXPECT_EQ(r.failure, CommandFailure::not_started) << step;
      EXPECT_EQ(r.out, "") << step;
      EXPECT_EQ(r.err,
                std::string("cannot run sh: ") + step + ": " + std::strerror(kFailingStepError));
    }
    // A followed command makes its own set-up steps in the child, through the same seam.
    for (const char* step : {"setpgid", "prctl", "open", "dup2", "chdir"}) {
      failing_step = step;
      auto f = follow({"sh", "-c", "echo ran"}, 60);
      EXPECT_EQ(f.got, Lines{}) << step;
      EXPECT_EQ(f.r.rc, 1) << step;
      EXPECT_EQ(f.r.failure, CommandFailure::not_started) << step;
      EXPECT_EQ(f.r.err,
                std::string("cannot run sh: ") + step + ": " + std::strerror(kFailingStepError));
    }
  }
  auto f = follow({"sh", "-c", "echo ran"}, 60);
  EXPECT_EQ(f.got, Lines{"ran"}) << f.r.err;
  auto r = run({"sh", "-c", "echo ran"});
  EXPECT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out, "ran\n");
}

TEST(Runner, TimeOutKillsTheWholeGroupAndReturnsAtOnce) {
  TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  // The grandchild keeps stdout open; waiting for the end of the output would take 30 s.
  auto begin = std::chrono::steady_clock::now();
  auto r = run({"sh", "-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; echo partial; wait"},
               0.5);
  auto waited = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.failure, CommandFailure::timed_out);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("timed out after 0.5 seconds"), std::string::npos) << r.err;
  EXPECT_LT(waited, 5s);
  pid_t grandchild = std::stoi(read_file(pid_file));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Reaped by init once killed; until then it is a zombie that kill(0) still finds.
    gone =
        ::kill(grandchild, 0) != 0 ||
        read_file("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the grandchild survived the time-out";
}

// Arguments must reach the program byte for byte. Several would create the marker file or be
// split, expanded or dropped if a shell read them.
TEST(Runner, PassesArgumentsExactlyWithNoShell) {
  TempDir dir;
  const std::string marker = (dir.path() / "pwned").string();
  const std::vector<std::string> args = {"a b",
                                         "\"quoted\"",
                                         "'single'",
                                         "$(touch " + marker + ")",
                                         "`touch " + marker + "`",
                                         "; touch " + marker,
                                         "*",
                                         "",
                                         "tab\there",
                                         "\xC3\xBCn\xC3\xAF",
                                         "back\\slash"};
  // printf uses its format again until the arguments run out, so one call prints a bracketed line
  // for each of them, and the empty argument shows as "[]". %s leaves backslashes in the arguments
  // alone.
  std::vector<std::string> cmd = {"printf", "[%s]\\n"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto r = run(cmd);
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string expected;
  for (const auto& a : args) expected += "[" + a + "]\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Both CR LF and a lone CR become LF, and a byte that cannot be decoded fails the whole command
// with empty output. In "\r\r\n" the first CR stands alone and the other pairs with the LF, which
// gives two line ends, not one or three.
TEST(Runner, DecodesStrictlyAndNormalisesLineEnds) {
  struct Case {
    // Doubled backslashes leave the escapes for printf to turn into bytes: \377 is 0xFF and \351
    // is 0xE9. The two failing cases count on a locale whose codeset is UTF-8 or ASCII.
    const char* printf_format;
    int rc;
    const char* out;
  } cases[] = {
      {"a\\r\\nb\\rc\\n\\n", 0, "a\nb\nc\n\n"},
      {"\\r\\r\\n", 0, "\n\n"},
      {"ok\\377", 1, ""},  // not valid in UTF-8 nor in ASCII
      {"caf\\351\\n", 1, ""},
      // UTF-8 is taken as it is whatever the locale: Docker's CLI writes it to pipes everywhere.
      {"\\303\\201gnes \\342\\200\\246\\n", 0, "\xC3\x81gnes \xE2\x80\xA6\n"},
  };
  for (const auto& c : cases) {
    auto r = run({"printf", c.printf_format});
    EXPECT_EQ(r.rc, c.rc) << c.printf_format;
    EXPECT_EQ(r.out, c.out) << c.printf_format;
  }
  auto r = run({"sh", "-c", "printf '\\377' >&2"});
  EXPECT_EQ(r.rc, 1) << "an invalid byte on stderr fails the command too";
  EXPECT_EQ(decode_output("x\r\ny"), "x\ny");
}

// With an empty stdin `cat` meets the end at once and prints nothing. An inherited stdin could
// block it or put foreign text between the folder and "end".
TEST(Runner, RunsInTheProductFolderWithEmptyStdin) {
  auto r = run({"sh", "-c", "pwd; cat; echo end"});
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, std::filesystem::canonical(app_dir()).string() + "\nend\n");
}

// One after another, eight sleeps of 0.3 s take at least 2.4 s, over the limit of 2 s; side by
// side they take little more than 0.3 s.
TEST(Runner, CommandsRunSideBySide) {
  std::vector<std::thread> threads;
  std::vector<CommandResult> results(8);
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&results, i] {
      // Each thread writes its own element, and the vector got its full size beforehand, so no
      // lock is needed and no element moves.
      results[i] = run({"sh", "-c", "sleep 0.3; echo " + std::to_string(i)});
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i].out, std::to_string(i) + "\n");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s) << "commands were serialised";
}

// The shell polls for the file `seen` up to 300 times, 0.01 s apart, and the reader creates that
// file when it gets "one". If lines were held back until the command ended, the file would not
// appear and "late" would come in place of "two".
TEST(Follow, HandsOutEachLineAsItComes) {
  TempDir dir;
  const std::string seen = (dir.path() / "seen").string();
  // The second line waits until the reader has had the first.
  auto f = follow({"sh", "-c",
                   "printf 'one\\r\\n'; for i in $(seq 300); do [ -e '" + seen +
                       "' ] && break; sleep 0.01; done; [ -e '" + seen +
                       "' ] && printf 'two\\n\\nlast' || echo late"},
                  60, std::nullopt, [&](const std::optional<std::string>& line) {
                    if (line == "one") testing::write_file(seen, "");
                  });
  // The CR is gone from "one", the empty line is kept as "", and "last" is handed out although no
  // line end follows it.
  EXPECT_EQ(f.got, (Lines{"one", "two", "", "last"}));
  EXPECT_EQ(f.r.rc, 0) << f.r.err;
}

// Settle times well apart from the commands' own: a process can be slow to start on a loaded
// machine.
TEST(Follow, TellsOnceWhenTheCommandHasSettled) {
  struct Case {
    const char* script;
    double settle_s;
    Lines got;
  } cases[] = {
      {"sleep 1; echo x; sleep 0.5", 0.3, {std::nullopt, "x"}},
      {"echo x; sleep 2", 1, {"x", std::nullopt}},
      {"echo x", 1, {"x"}},  // ended before
  };
  for (const auto& c : cases) {
    EXPECT_EQ(follow({"sh", "-c", c.script}, c.settle_s).got, c.got) << c.script;
  }
}

// The command's own status is kept, and stderr is returned in err while stdout lines go to the
// reader.
TEST(Follow, ExitStatusAndTheEndOfStderr) {
  auto f = follow({"sh", "-c", "echo out; echo oops >&2; exit 3"}, 60);
  EXPECT_EQ(f.got, (Lines{"out"}));
  EXPECT_EQ(f.r.rc, 3);
  EXPECT_EQ(f.r.out, "");
  EXPECT_EQ(f.r.err, "oops\n");

  // Only the end is kept, from the start of a line.
  f = follow({"sh", "-c", "for i in $(seq 2000); do echo line $i >&2; done; exit 1"}, 60);
  EXPECT_EQ(f.r.rc, 1);
  // The script writes nearly 19 kB, and its last thousand lines are 10 bytes long. The last 4096
  // bytes thus hold 409 whole lines, 4090 bytes, and a cut one at the front that must go; the
  // lower bound catches a tail that throws away too much.
  EXPECT_LE(f.r.err.size(), 4096u);
  EXPECT_GT(f.r.err.size(), 3500u);
  // rfind with position 0 looks at the start alone, so this asks whether err begins with "line ".
  EXPECT_EQ(f.r.err.rfind("line ", 0), 0u) << f.r.err.substr(0, 20);
  EXPECT_EQ(f.r.err.substr(f.r.err.size() - 10), "line 2000\n");
}

// Whatever ends it, the command and all it started are gone when follow_output returns.
TEST(Follow, EndedByItsReaderOrItsOutput) {
  struct Case {
    const char* name;
    const char* first;  // printf format of what it writes before it waits
    std::optional<std::string> stop_at;
    const char* err;
    CommandFailure failure;
  } cases[] = {
      {"the reader asks", "go\\n", "go", "was ended by its reader",
       CommandFailure::ended_by_reader},
      {"a line that is not text", "ok\\n\\377\\n", std::nullopt, "not valid text",
       CommandFailure::not_text},
      {"a line without end", nullptr, std::nullopt, "longer than 1048576 bytes",
       CommandFailure::line_too_long},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string pid_file = (dir.path() / "grandchild.pid").string();
    const std::string first = c.first ? std::string("printf '") + c.first + "'"
                                      : "head -c 2000000 /dev/zero | tr '\\0' a";
    auto f = follow({"sh", "-c", "sleep 30 & echo $! > '" + pid_file + "'; " + first + "; wait"},
                    60, c.stop_at);
    EXPECT_EQ(f.r.rc, 1) << c.name;
    EXPECT_EQ(f.r.failure, c.failure) << c.name;
    EXPECT_NE(f.r.err.find(c.err), std::string::npos) << c.name << ": " << f.r.err;
    EXPECT_LT(f.took, 5s) << c.name;
    EXPECT_TRUE(ends(std::stoi(read_file(pid_file)))) << c.name << ": the grandchild survived";
  }
}

// Ends two commands followed on two threads from a third. Both followers must return soon,
// although their commands would sleep for 30 s.
TEST(Follow, EndFollowedCommandsKillsThemAtOnce) {
  std::atomic<int> up{0};
  std::vector<Followed> f(2);
  std::vector<std::thread> followers;
  for (auto& one : f) {
    followers.emplace_back([&one, &up] {
      // `exec` puts sleep in the shell's place, so the process that is followed is itself the one
      // that sleeps.
      one = follow({"sh", "-c", "echo up; exec sleep 30"}, 60, std::nullopt,
                   [&up](const std::optional<std::string>&) { ++up; });
    });
  }
  // Waits up to 5 s for both first lines. Ending the commands earlier could miss one that had not
  // started yet, and its follower would then wait out the sleep.
  for (int i = 0; i < 500 && up < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(up, 2);
  auto begin = std::chrono::steady_clock::now();
  end_followed_commands();
  for (auto& t : followers) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  for (const auto& one : f) {
    EXPECT_EQ(one.got, (Lines{"up"}));
    // The shell's way of giving a death by signal: SIGKILL is 9, so the status is 137.
    EXPECT_EQ(one.r.rc, 128 + SIGKILL);
  }
}

#endif  // !_WIN32

// The docker program, as the double stands in for it.
class DockerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The double's folder goes in front, so "docker" finds the double before any installed one,
    // while the rest of PATH still serves for other programs.
    env_.set("PATH", (path_to_utf8(bin_.path()) + testing::kPathListSeparator +
                      env_var("PATH").value_or(""))
                         .c_str());
    env_.set("KESTRUNE_DOCKER_STATE", path_to_utf8(state_.path()).c_str());
  }
  // Members are built in the order they are declared, so both folders must stand before docker_,
  // which is made from their paths.
  TempDir bin_, state_;
  testing::ScopedEnv env_;
  testing::DockerDouble docker_{bin_.path(), state_.path()};
};

TEST_F(DockerCommands, ComposeDownArgumentOrderAndFolder) {
  const ComposeProject here = folder_project(app_dir());
  compose_down(here, /*volumes=*/true);
  compose_down(here);
  compose(here, {"up", "-d", "--remove-orphans"});
  using V = std::vector<std::string>;
  EXPECT_EQ(docker_.argvs(),
            (std::vector<V>{{"compose", "down", "-v", "--remove-orphans"},
                            {"compose", "down", "--remove-orphans"},
                            {"compose", "up", "--pull", "never", "-d", "--remove-orphans"}}));
  for (const auto& call : docker_.calls()) {
    EXPECT_EQ(call["cwd"], std::filesystem::canonical(app_dir()).string());
  }
}

// Compose fetches an image the engine lacks from whatever registry answers to its name, unless
// told not to: every start says so, with the folder's files, kept copies or no .env alike.
TEST_F(DockerCommands, NoStartMayPull) {
  using V = std::vector<std::string>;
  const TempDir kept, base;
  testing::write_file(base.path() / "docker-compose.yml", "services: {}\n");
  const std::string copy = path_to_utf8(kept.path() / "docker-compose.yml");
  const std::string dir = path_to_utf8(app_dir());
  const ComposeProject here = folder_project(app_dir());
  const ComposeProject copies{app_dir(), {kept.path() / "docker-compose.yml"}, ""};
  compose(here, {"up", "-d", "--remove-orphans"});
  compose(here, {"create", "kestrune"});
  compose(copies, {"up", "-d", "--remove-orphans"});
  compose(copies, {"create"});
  compose(copies, {"ps", "-q"});
  compose_without_env(base.path(), {"up", "-d"});
  auto argvs = docker_.argvs();
  ASSERT_EQ(argvs.size(), 6u);
  ASSERT_GE(argvs[5].size(), 3u);
  EXPECT_EQ(argvs,
            (std::vector<V>{
                {"compose", "up", "--pull", "never", "-d", "--remove-orphans"},
                {"compose", "create", "--pull", "never", "kestrune"},
                {"compose", "--project-directory", dir, "-f", copy, "up", "--pull", "never", "-d",
                 "--remove-orphans"},
                {"compose", "--project-directory", dir, "-f", copy, "create", "--pull", "never"},
                {"compose", "--project-directory", dir, "-f", copy, "ps", "-q"},
                {"compose", "--project-directory", argvs[5][2], "-f",
                 path_to_utf8(base.path() / "docker-compose.yml"), "up", "--pull", "never", "-d"},
            }));
}

TEST(ComposeConfig, TheImagesItsServicesName) {
  using V = std::vector<std::string>;
  const struct {
    const char* name;
    const char* json;
    V images;
  } cases[] = {
      {"one service",
       R"({"name":"p","services":{"kestrune":{"image":"kestrune/server:2.0"}}})",
       {"kestrune/server:2.0"}},
      {"each image once, a service without one left out",
       R"({"services":{"a":{"image":"x:1"},"b":{"build":{"context":"."}},"c":{"image":"x:1"},)"
       R"("d":{"image":"127.0.0.1:5000/y"}}})",
       {"x:1", "127.0.0.1:5000/y"}},
      {"no services", R"({"name":"p"})", {}},
      {"an image that is not text", R"({"services":{"a":{"image":1},"b":"x"}})", {}},
      {"not JSON", "services:\n  a:\n    image: x\n", {}},
      {"an array", R"([{"services":{"a":{"image":"x"}}}])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(images_in_config(c.json), c.images) << c.name;
}

// What the wait for a new container reads of `docker inspect`: its state, its restarts and its
// health check's timings, Docker's defaults where it gives none.
TEST(ContainerHealth, ReadFromInspect) {
  const struct {
    const char* name;
    const char* answer;
    bool answered;
    std::string status, health, output;
    bool has_check;
    double interval, timeout, start_period;
    int retries;
    long long restarts;
  } cases[] = {
      {"healthy, with the check's timings",
       R"({"State":{"Status":"running","ExitCode":0,"StartedAt":"t","Health":{"Status":"healthy",)"
       R"("Log":[{"Output":"ok\n"},{"Output":"fine\nthen\n"}]}},"RestartCount":2,)"
       R"("Healthcheck":{"Test":["CMD","/bin/health"],"Interval":1000000000,"Timeout":2000000000,)"
       R"("StartPeriod":5000000000,"Retries":4}})",
       true, "running", "healthy", "fine then", true, 1, 2, 5, 4, 2},
      {"a check without timings takes Docker's defaults",
       R"({"State":{"Status":"running","Health":{"Status":"starting"}},"RestartCount":0,)"
       R"("Healthcheck":{"Test":["CMD-SHELL","true"]}})",
       true, "running", "starting", "", true, 30, 30, 0, 3, 0},
      {"NONE is no check",
       R"({"State":{"Status":"running"},"RestartCount":0,"Healthcheck":{"Test":["NONE"]}})",
       true, "running", "", "", false, 30, 30, 0, 3, 0},
      {"no check at all",
       R"({"State":{"Status":"exited","ExitCode":3},"RestartCount":0,"Healthcheck":null})",
       true, "exited", "", "", false, 30, 30, 0, 3, 0},
      {"not an answer", "Error: No such container", false, "", "", "", false, 30, 30, 0, 3, 0},
      {"a state that is not an object", R"({"State":"running"})", false, "", "", "", false, 30, 30,
       0, 3, 0},
  };
  for (const auto& c : cases) {
    const ContainerHealth h = container_health_from(c.answer);
    EXPECT_EQ(h.answered, c.answered) << c.name;
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.health, c.health) << c.name;
    EXPECT_EQ(h.last_output, c.output) << c.name;
    EXPECT_EQ(h.has_check, c.has_check) << c.name;
    EXPECT_DOUBLE_EQ(h.interval_s, c.interval) << c.name;
    EXPECT_DOUBLE_EQ(h.timeout_s, c.timeout) << c.name;
    EXPECT_DOUBLE_EQ(h.start_period_s, c.start_period) << c.name;
    EXPECT_EQ(h.retries, c.retries) << c.name;
    EXPECT_EQ(h.restarts, c.restarts) << c.name;
  }
  EXPECT_EQ(container_health_from(cases[3].answer).exit_code, 3);
}

// Whether the engine holds every image the compose files name, asked before a restart takes the
// container down.
TEST_F(DockerCommands, TheImageTheEngineLacks) {
  const std::string config = R"({"name":"p","services":{"a":{"image":"kestrune/server:latest"},)"
                             R"("b":{"image":"kestrune/server:2.0"}}})";
  const std::string held_latest = R"({"kestrune/server:latest":"sha256:1"})";
  const std::string held_both =
      R"({"kestrune/server:latest":"sha256:1","kestrune/server:2.0":"sha256:2"})";
  const std::string daemon_down = "Cannot connect to the Docker daemon at unix:///x.sock.";
  const struct {
    const char* name;
    nlohmann::json config;   // how compose config answers
    std::string held;        // image-ids.json
    nlohmann::json inspect;  // how image inspect answers, null as the double does
    std::string missing, error;
  } cases[] = {
      {"both held", {{"rc", 0}, {"stdout", config}}, held_both, nullptr, "", ""},
      {"the second missing",
       {{"rc", 0}, {"stdout", config}},
       held_latest,
       nullptr,
       "kestrune/server:2.0",
       ""},
      {"none held", {{"rc", 0}, {"stdout", config}}, "{}", nullptr, "kestrune/server:latest", ""},
      {"the files name none",
       {{"rc", 0}, {"stdout", R"({"name":"p","services":{}})"}},
       "{}",
       nullptr,
       "",
       ""},
      {"the files cannot be read",
       {{"rc", 15}, {"stdout", ""}, {"stderr", "yaml: line 3\n"}},
       held_both,
       nullptr,
       "",
       "yaml: line 3"},
      {"the engine cannot tell",
       {{"rc", 0}, {"stdout", config}},
       held_both,
       {{"rc", 1}, {"stderr", daemon_down + "\n"}},
       "",
       daemon_down},
      {"the engine says nothing",
       {{"rc", 0}, {"stdout", config}},
       held_both,
       {{"rc", 125}, {"stderr", ""}},
       "",
       "image inspect kestrune/server:latest failed (rc 125)"},
  };
  for (const auto& c : cases) {
    docker_.behave("compose-config", c.config);
    testing::write_file(state_.path() / "image-ids.json", c.held);
    if (c.inspect.is_null()) {
      docker_.normal("image");
    } else {
      docker_.behave("image", c.inspect);
    }
    const ComposeImages got = missing_compose_image(folder_project(app_dir()));
    EXPECT_EQ(got.missing, c.missing) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

#ifndef _WIN32
TEST_F(DockerCommands, NoDescriptorOfOursReachesTheCommand) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
  ASSERT_GE(leaky, 3);
  auto r = run({"docker", "--version"});
  ::close(leaky);
  EXPECT_EQ(r.rc, 0);
  ASSERT_EQ(docker_.calls().size(), 1u);
  EXPECT_EQ(docker_.calls()[0]["fds"], nlohmann::json::array());
}
#endif

TEST_F(DockerCommands, ExitStatusStreamsAndLineEnds) {
  // The name picks which call of the double is changed: "version" is `docker --version`, while
  // "engine", used further down, is `docker version --format ...`.
  docker_.behave("version", {{"rc", 3}, {"stdout", "a\r\nb\rc\n"}, {"stderr", "oops\r\n"}});
  auto r = run({"docker", "--version"});
  EXPECT_EQ(r.rc, 3);
  EXPECT_EQ(r.out, "a\nb\nc\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST_F(DockerCommands, TextNotValidInTheEncodingFailsTheCommand) {
  docker_.behave("version", {{"invalid_bytes", true}});
  auto r = run({"docker", "--version"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.failure, CommandFailure::not_text);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not valid text"), std::string::npos) << r.err;
}

// The encoding that output which is not UTF-8 is read in: the ANSI code page under Windows, the
// codeset under POSIX of the locale that the environment names.
std::string fallback_encoding() {
#ifdef _WIN32
  return "cp" + std::to_string(GetACP());
#else
  // Reads the locale from the environment without changing the one this process uses.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  // Null means that the environment names a locale the system does not have; the codeset of the
  // current locale is used then.
  if (!loc) return nl_langinfo(CODESET);
  // Copied before the locale is freed, since the text may belong to it.
  std::string name = nl_langinfo_l(CODESET, loc);
  ::freelocale(loc);
  return name;
#endif
}

// JSON text has to be valid UTF-8, so bytes that are not go to the double as numbers. Going
// through unsigned char makes 0xE9 the number 233 and not a negative one.
nlohmann::json byte_values(const std::string& s) {
  nlohmann::json values = nlohmann::json::array();
  for (unsigned char b : s) values.push_back(b);
  return values;
}

// Valid UTF-8 is taken as such whatever the encoding, so the first case reads the same in all
// columns. Other bytes are tried in the fallback: 0xE9 before a line end is é in 1252, but in 932
// it opens a pair that the line end cannot close, and in UTF-8 it lacks the bytes that should
// follow.
TEST_F(DockerCommands, OutputIsReadAsUtf8ElseInTheFallbackEncoding) {
  run({"docker", "--version"});
  const std::string encoding = fallback_encoding();
#ifdef _WIN32
  // cmake/wine-run gives code page 932 unless the ctest entry chose another locale: a run that
  // landed elsewhere must not pass on another code page's expectations.
  ASSERT_EQ(encoding, "cp" + env_var("KESTRUNE_EXPECT_ACP").value_or("932"));
#else
  // ANSI_X3.4-1968 is glibc's name for plain ASCII. Another codeset could decode bytes that the
  // posix column expects to fail.
  if (encoding != "UTF-8" && encoding != "ANSI_X3.4-1968") {
    GTEST_SKIP() << "no expectations for the codeset " << encoding;
  }
#endif
  // The text each encoding gives, or nullopt where the command must fail.
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> cp932, cp1252, posix;  // posix: UTF-8 and ASCII locales
  } cases[] = {
      {"UTF-8, as Docker's CLI writes it", "\xC3\x81gnes\xE2\x80\xA6\n",
       "\xC3\x81gnes\xE2\x80\xA6\n", "\xC3\x81gnes\xE2\x80\xA6\n", "\xC3\x81gnes\xE2\x80\xA6\n"},
      {"a Shift-JIS message", "\x83\x47\x83\x89\x81\x5B\n",
       "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\n",                   // エラー
       "\xC6\x92G\xC6\x92\xE2\x80\xB0\xC2\x81[\n", std::nullopt},  // ƒGƒ‰, U+0081, [
      {"Latin-1 text", "caf\xE9\n", std::nullopt, "caf\xC3\xA9\n", std::nullopt},
      {"bytes 932 leaves undefined", "\xFF\xFE\n", std::nullopt, "\xC3\xBF\xC3\xBE\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The same bytes on both streams: each is decoded on its own, and either can fail the command.
    docker_.behave("version", {{"rc", 2},
                               {"stdout_bytes", byte_values(c.bytes)},
                               {"stderr_bytes", byte_values(c.bytes)}});
    const auto& want = encoding == "cp932" ? c.cp932 : encoding == "cp1252" ? c.cp1252 : c.posix;
    auto r = run({"docker", "--version"});
    // Text that decodes leaves the double's status 2 as it is; text that does not replaces it with
    // 1 and empties out.
    if (want) {
      EXPECT_EQ(r.rc, 2) << c.name << ": " << r.err;
      EXPECT_EQ(r.out, *want) << c.name;
      EXPECT_EQ(r.err, *want) << c.name;
    } else {
      EXPECT_EQ(r.rc, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_NE(r.err.find("not valid text"), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

TEST_F(DockerCommands, ServiceStateReadsARowWithTheFolderInItsLabels) {
  const char* folders[] = {
      "C:\\Users\\\xC3\x81gnes\\\xE2\x80\xA6",
      // The last byte of ß, 0x9F, opens a pair in Shift-JIS: read in code page 932, it takes the
      // backslash after it, and the row is no longer JSON.
      "C:\\Users\\Strau\xC3\x9F\\kestrune",
  };
  for (const char* folder : folders) {
    const nlohmann::json row = {
        {"Service", "kestrune"},
        {"State", "running"},
        {"Health", ""},
        {"Labels", std::string("com.docker.compose.project.working_dir=") + folder}};
    docker_.behave("compose-ps", {{"rc", 0}, {"stdout", row.dump() + "\n"}, {"stderr", ""}});
    EXPECT_EQ(service_state(folder_project(app_dir())).state, "running") << row.dump();
  }
}

// A Windows program gets one command line and splits it itself, so quotes, an empty argument and a
// backslash just before a closing quote, as in the folder that ends in one, need exact quoting.
// The double logs its arguments without the program's name.
TEST_F(DockerCommands, ArgumentsArriveExactly) {
  const std::vector<std::string> args = {"load",          "-i",      "C:\\Pro gram\\x y\\",
                                         "say \"hi\"",    "",        "a\\\"b",
                                         "$(touch x); *", "tab\tin", "\xC3\xBCn\xC3\xAF"};
  std::vector<std::string> cmd = {"docker"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  run(cmd);
  ASSERT_EQ(docker_.argvs().size(), 1u);
  EXPECT_EQ(docker_.argvs()[0], args);
}

TEST_F(DockerCommands, AHangingCommandIsEndedAtItsTimeOut) {
  docker_.behave("version", {{"hang", true}});
  auto begin = std::chrono::steady_clock::now();
  auto r = run({"docker", "--version"}, 1);
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("timed out after 1 seconds"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
}

// check_docker asks in three steps, for the program, the compose plugin and the engine, and stops
// where one of the first two fails. The number of calls shows how far it went: 1 without docker, 2
// without compose, 3 once the engine was asked.
TEST_F(DockerCommands, DockerCheckAsksTheEngineLast) {
  const std::vector<std::string> engine_query = {"version", "--format",
                                                 "{{.Server.Version}} {{.Server.Os}}"};
  struct Case {
    const char* name;
    const char* failing;  // behaviour made to fail, or nullptr
    nlohmann::json how;
    // Tells whether docker and its compose plugin are there, apart from the engine: it stays true
    // when the engine alone fails.
    bool tool;
    std::string engine;
    std::size_t calls;
  } cases[] = {
      {"all three answer", nullptr, {}, true, "running", 3},
      {"no docker: one attempt only", "version", {{"rc", 127}}, false, "not-installed", 1},
      {"no compose plugin",
       "compose-version",
       {{"rc", 1}, {"stderr", "docker: 'compose' is not a docker command.\nSee 'docker --help'\n"}},
       false,
       "no-compose",
       2},
      {"no engine",
       "engine",
       {{"rc", 1},
        {"stdout", "\n"},
        {"stderr",
         "Cannot connect to the Docker daemon at unix:///x.sock. Is the docker daemon "
         "running?\n"}},
       true,
       "not-running",
       3},
      {"the engine starting",
       "engine",
       {{"rc", 1},
        {"stderr",
         "request returned Internal Server Error for API route and version "
         "http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.47/version, check if the "
         "server supports the requested API version\n"}},
       true,
       "starting",
       3},
      {"no access to the socket",
       "engine",
       {{"rc", 1},
        {"stderr",
         "permission denied while trying to connect to the Docker daemon socket at "
         "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.50/"
         "version\": dial unix /var/run/docker.sock: connect: permission denied\n"}},
       true,
       "no-access",
       3},
      {"Windows containers",
       "engine",
       {{"stdout", "27.4.0 windows\n"}},
       true,
       "windows-containers",
       3},
      {"the engine answers with no version", "engine", {{"stdout", " \n"}}, true, "not-running", 3},
      {"an error text of no known kind",
       "engine",
       {{"rc", 1}, {"stderr", "EOF\n"}},
       true,
       "not-running",
       3},
  };
  for (const auto& c : cases) {
    // The double adds to this log, so without the removal the calls of earlier cases would be
    // counted too.
    std::filesystem::remove(state_.path() / "calls.jsonl");
    if (c.failing) docker_.behave(c.failing, c.how);
    DockerCheck check = check_docker();
    EXPECT_EQ(check.tool, c.tool) << c.name;
    EXPECT_EQ(check.engine, c.engine) << c.name;
    EXPECT_EQ(docker_.calls().size(), c.calls) << c.name;
    if (c.calls == 3) {
      EXPECT_EQ(docker_.argvs().back(), engine_query) << c.name;
    }
    // Stands after the calls were counted, so whatever docker_ok starts itself does not change the
    // number. It is true for a running engine alone; "starting" and "windows-containers" are not
    // enough.
    EXPECT_EQ(docker_ok(), c.engine == "running") << c.name;
    // Puts the changed answer back to normal, or it would still fail in the next case.
    if (c.failing) docker_.normal(c.failing);
  }
}

// The runner's own failures, as the engine query meets them: no program to start, and a query
// that outlasts its time-out.
TEST_F(DockerCommands, TheEngineStateOfACommandThatCannotStartOrDoesNotAnswer) {
  // Takes a result that run made up itself, without any docker text in it, and must still tell a
  // missing program from an engine that failed.
  EXPECT_EQ(engine_state_of(run({"kestrune-no-such-program", "version"})), "not-installed");
  docker_.behave("engine", {{"hang", true}});
  EXPECT_EQ(engine_state_of(
                run({"docker", "version", "--format", "{{.Server.Version}} {{.Server.Os}}"}, 1)),
            "not-answering");
  docker_.normal("engine");
}

// Docker's own texts for each state of its engine, from its CLI on Linux and on Windows (Docker
// Desktop's pipes), through the versions in use.
TEST(EngineState, DockersTextsForEachState) {
  // What docker returned and the state to be read from it. An exit status of 0 is not enough, as
  // the answer must hold a version; an error text that matches no known kind counts as
  // not-running.
  struct Case {
    const char* name;
    int rc;
    const char* out;
    const char* err;
    const char* state;
  } cases[] = {
      {"an engine of Linux containers", 0, "26.1.5+dfsg1 linux\n", "", "running"},
      {"an answer without the OS", 0, "28.2.2\n", "", "running"},
      {"Docker Desktop on Windows containers", 0, "27.4.0 windows\n", "", "windows-containers"},
      {"the OS in capitals", 0, "27.4.0 Windows\r\n", "", "windows-containers"},
      {"an empty line (exit 0)", 0, "\n", "", "not-running"},
      {"Linux, no daemon", 1, "\n",
       "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
       "running?\n",
       "not-running"},
      {"Linux, no daemon, Docker 28", 1, "\n",
       "failed to connect to the docker API at unix:///var/run/docker.sock; check if the path is "
       "correct and if the daemon is running: dial unix /var/run/docker.sock: connect: no such "
       "file or directory\n",
       "not-running"},
      {"a TCP host that refuses", 1, "",
       "error during connect: Get \"http://127.0.0.1:2375/v1.47/version\": dial tcp "
       "127.0.0.1:2375: connect: connection refused\n",
       "not-running"},
      {"Windows, Docker Desktop not started", 1, "\n",
       "error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.46/"
       "version\": open //./pipe/dockerDesktopLinuxEngine: The system cannot find the file "
       "specified.\n",
       "not-running"},
      {"Windows, the older pipe", 1, "",
       "error during connect: this error may indicate that the docker daemon is not running: Get "
       "\"http://%2F%2F.%2Fpipe%2Fdocker_engine/v1.24/version\": open //./pipe/docker_engine: The "
       "system cannot find the file specified.\n",
       "not-running"},
      {"Windows, Docker Desktop starting", 1, "\n",
       "request returned Internal Server Error for API route and version "
       "http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.47/version, check if the server "
       "supports the requested API version\n",
       "starting"},
      {"Windows, Docker Desktop starting, Docker 25", 1, "\n",
       "request returned 500 Internal Server Error for API route and version "
       "http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.44/version, check if the server "
       "supports the requested API version\n",
       "starting"},
      {"Linux, a user outside the docker group", 1, "\n",
       "permission denied while trying to connect to the Docker daemon socket at "
       "unix:///var/run/docker.sock: Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.50/version\": "
       "dial unix /var/run/docker.sock: connect: permission denied\n",
       "no-access"},
      {"Linux, a user outside the docker group, Docker 28.3", 1, "\n",
       "permission denied while trying to connect to the docker API at "
       "unix:///var/run/docker.sock\n",
       "no-access"},
      {"Windows, a user outside docker-users", 1, "\n",
       "error during connect: Get \"http://%2F%2F.%2Fpipe%2FdockerDesktopLinuxEngine/v1.46/"
       "version\": open //./pipe/dockerDesktopLinuxEngine: Access is denied.\n",
       "no-access"},
      {"a warning before the cause", 1, "\n",
       "WARNING: Error loading config file: open /root/.docker/config.json: permission denied\n"
       "permission denied while trying to connect to the Docker daemon socket at "
       "unix:///var/run/docker.sock\n",
       "no-access"},
      {"an unknown text", 1, "", "unexpected EOF\n", "not-running"},
      {"no text at all", 1, "", "", "not-running"},
  };
  for (const auto& c : cases) {
    // The braces fill a CommandResult by position: rc, out, err. These texts skip run's decoding,
    // so the "\r\n" in one of them reaches engine_state_of as it stands.
    EXPECT_EQ(engine_state_of({c.rc, c.out, c.err}), c.state) << c.name;
  }
}

// The runner's failure decides, whatever its words or Docker's: a docker that could not start
// is not installed, one that outlasted its time-out does not answer.
TEST(EngineState, TheRunnersFailureDecidesNotItsWords) {
  const struct {
    CommandFailure failure;
    const char* err;
    const char* state;
  } cases[] = {
      {CommandFailure::not_started, "", "not-installed"},
      {CommandFailure::not_started, "permission denied while trying to connect", "not-installed"},
      {CommandFailure::timed_out, "", "not-answering"},
      {CommandFailure::timed_out, "Cannot connect to the Docker daemon", "not-answering"},
      {CommandFailure::not_text, "", "not-running"},
      {CommandFailure::wait_failed, "", "not-running"},
      // Docker's own words that happen to read like the runner's
      {CommandFailure::none, "cannot run docker: exec format error", "not-running"},
      {CommandFailure::none, "timed out after 15 seconds", "not-running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_state_of({1, "", c.err, c.failure}), c.state) << c.err;
  }
}

// The docker double's events stream, on every platform: its lines as they come, its end, and
// its ending at the reader's word. Settle times far from the double's own times: a process can
// take a while to start under Wine.
TEST_F(DockerCommands, FollowsTheEventsStream) {
  struct Case {
    const char* name;
    nlohmann::json how;
    double settle_s;
    std::optional<std::string> stop_at;
    Lines got;
    int rc;
    // Looked for within err, not compared with the whole of it. The empty text in "settles" is
    // found in anything, so that case says nothing about stderr.
    const char* err;
  } cases[] = {
      {"ends by itself",
       {{"lines", {"one", "tw\xC3\xB6"}}, {"stderr", "bye\r\n"}, {"rc", 4}},
       60,
       std::nullopt,
       {"one", "tw\xC3\xB6"},
       4,
       "bye\n"},
      {"settles", {{"exit_after_s", 3}}, 0.2, std::nullopt, {std::nullopt}, 0, ""},
      {"ended by the reader",
       {{"lines", {"first", "stop"}}, {"hang", true}},
       60,
       "stop",
       {"first", "stop"},
       1,
       "was ended by its reader"},
  };
  // In "settles" the double lives for 3 s and writes no line, so the notice at 0.2 s is all the
  // reader gets. In the last case it would hang after "stop", and only the reader's false ends it.
  for (const auto& c : cases) {
    std::filesystem::remove(state_.path() / "calls.jsonl");
    docker_.behave("events", c.how);
    auto f = follow({"docker", "events", "--format", "{{json .}}"}, c.settle_s, c.stop_at);
    EXPECT_EQ(f.got, c.got) << c.name;
    EXPECT_EQ(f.r.rc, c.rc) << c.name;
    EXPECT_NE(f.r.err.find(c.err), std::string::npos) << c.name << ": " << f.r.err;
    EXPECT_LT(f.took, 20s) << c.name;
    ASSERT_EQ(docker_.calls().size(), 1u) << c.name;
    EXPECT_EQ(docker_.argvs()[0], (std::vector<std::string>{"events", "--format", "{{json .}}"}));
    EXPECT_EQ(docker_.calls()[0]["cwd"], std::filesystem::canonical(app_dir()).string());
    EXPECT_EQ(docker_.calls()[0]["fds"], nlohmann::json::array()) << c.name;
  }
}

// A line is dropped when it is a known kind, a name and a known status with nothing more; "
// Service x  Up" and "Error dependency failed to start" therefore stay. Where nothing else would
// be left, the whole text is returned, so that a failure keeps some explanation.
TEST(DockerErrors, ComposeProgressLinesLeaveTheErrorText) {
  struct Case {
    const char* name;
    std::string err, expected;
  } cases[] = {
      {"progress, then the error",
       " Network demo_default  Creating\n Network demo_default  Created\n"
       " Container demo-kestrune-1  Creating\n Container demo-kestrune-1  Created\n"
       " Container demo-kestrune-1  Starting\n"
       "Error response from daemon: Bind for 127.0.0.1:5009 failed: port is already allocated\n",
       "Error response from daemon: Bind for 127.0.0.1:5009 failed: port is already allocated\n"},
      {"other lines kept in order",
       "time=\"x\" level=warning msg=\"obsolete\"\n Volume \"demo_db\"  Creating\nno space left\n",
       "time=\"x\" level=warning msg=\"obsolete\"\nno space left\n"},
      {"a status with more words is not progress",
       " Container demo-kestrune-1  Error dependency failed to start\n",
       " Container demo-kestrune-1  Error dependency failed to start\n"},
      {"an unknown kind is not progress", " kestrune Pulling\n Service x  Up\n",
       " kestrune Pulling\n Service x  Up\n"},
      {"only progress: the whole text", " Container x  Stopping\n Container x  Stopped\n",
       " Container x  Stopping\n Container x  Stopped\n"},
      {"no line ending at the end", " Network n  Created\nrefused", "refused"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_progress_lines(c.err), c.expected) << c.name;
}

// A failure's one line, traced and shown, keeps Docker's cause, which comes last.
TEST(ComposeOutput, FailureTextKeepsTheCause) {
  const std::string id(64, 'a');
  CommandResult r;
  r.rc = 1;
  r.err =
      " Container demo-kestrune-1  Starting\n"
      "Error response from daemon: failed to create task for container " +
      id +
      ": failed to create shim task: OCI runtime create failed: runc create failed: unable to "
      "start container process: error during container init: write "
      "/sys/fs/cgroup/docker/" +
      id + "/cgroup.procs:\nno space left on device\n";
  const std::string text = failure_text("compose up", r);
  EXPECT_TRUE(text.starts_with("compose up failed (rc 1): Error response from daemon: \u2026 "))
      << text;
  EXPECT_TRUE(text.ends_with("/cgroup.procs: no space left on device")) << text;
  EXPECT_NE(text.find("/sys/fs/cgroup/docker/aaaaaaaaaaaa/"), std::string::npos) << text;
}

TEST(DockerMissing, DockerOkIsFalseAndComposeDescribesTheFailure) {
  TempDir empty_bin;
  testing::ScopedEnv env;
  env.set("PATH", path_to_utf8(empty_bin.path()).c_str());
  EXPECT_FALSE(docker_ok());
  auto r = compose(folder_project(app_dir()), {"ps", "--format", "json"});
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.failure, CommandFailure::not_started);
  EXPECT_NE(r.err.find("docker"), std::string::npos);
}

// Where a program named without a folder is looked for on Windows: PATH's absolute folders
// alone, in their order, never the working folder.
TEST(ProgramSearch, FindsTheProgramOnPathAlone) {
#ifdef _WIN32
  // A folder must be absolute to be searched, and what counts as absolute differs between the
  // systems this test runs on. The list is split at ";" on both.
  const std::string root = "C:\\";
#else
  const std::string root = "/";
#endif
  const auto at = [&](const std::string& dir, const std::string& file) {
    return path_from_utf8(root + dir) / file;
  };
  // The files that exist for this test; nothing is looked up on disk, since program_on_path asks
  // the is_file it is given.
  const std::vector<std::filesystem::path> files = {
      at("docker", "docker.exe"), at("later", "docker.exe"), at("com", "docker.COM"),
      at("com", "docker.exe"),    at("bat", "docker.bat"),   at("odd", "docker.tool"),
  };
  // Windows's file names ignore case.
  const auto is_file = [&](const std::filesystem::path& p) {
    return std::any_of(files.begin(), files.end(), [&](const std::filesystem::path& f) {
      return lower_ascii(path_to_utf8(f)) == lower_ascii(path_to_utf8(p));
    });
  };
  // Folders are tried in PATH's order, and within one the extensions in PATHEXT's order. With
  // ".BAT;.CMD;.EXE" the bat folder holds only docker.bat, which is passed over, so the search
  // goes on to later and finds docker.exe there.
  struct Case {
    const char* name;
    std::string program, path_list, pathext;
    std::optional<std::filesystem::path> found;
  } cases[] = {
      {"the first folder that has it", "docker", root + "none;" + root + "docker;" + root + "later",
       ".COM;.EXE;.BAT", at("docker", "docker.exe")},
      {"PATHEXT's order within a folder", "docker", root + "com", ".COM;.EXE",
       at("com", "docker.COM")},
      {"PATHEXT's order, the other way", "docker", root + "com", ".EXE;.COM",
       at("com", "docker.exe")},
      {"no batch files", "docker", root + "bat;" + root + "later", ".BAT;.CMD;.EXE",
       at("later", "docker.exe")},
      {"no PATHEXT: .exe", "docker", root + "docker", "", at("docker", "docker.exe")},
      {"a name with an extension as it is", "docker.tool", root + "odd", ".EXE",
       at("odd", "docker.tool")},
      {"quoted folders", "docker", "\"" + root + "docker\"", ".EXE", at("docker", "docker.exe")},
      {"relative folders are skipped", "docker", "docker;.;" + root + "later", ".EXE",
       at("later", "docker.exe")},
      {"empty entries are skipped", "docker", ";;" + root + "later;", ".EXE",
       at("later", "docker.exe")},
      {"not there", "docker", root + "none", ".EXE", std::nullopt},
      {"no PATH", "docker", "", ".EXE", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = program_on_path(c.program, c.path_list, c.pathext, is_file);
    // The path found may carry the extension as PATHEXT spells it, docker.EXE for docker.exe, so
    // both sides are put in lower case before they are compared; nullopt stays nullopt.
    const auto folded = [](const std::optional<std::filesystem::path>& p) {
      return p ? std::optional(lower_ascii(path_to_utf8(*p))) : std::nullopt;
    };
    EXPECT_EQ(folded(found), folded(c.found)) << c.name;
  }
}

}  // namespace
}  // namespace kestrune
