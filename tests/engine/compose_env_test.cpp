// The real Compose's reading of .env beside the app's: for each file of the shared table,
// `docker compose config` in a scratch project whose service takes its environment from .env,
// and the value the app reads from the same bytes. Compose needs no engine for this, only its
// plugin; without one the test skips, except in CI, where that is a failure.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "container/container.h"
#include "env_cases.h"
#include "fixtures.h"

namespace kestrune::testing {
namespace {

struct Shell {
  int rc;
  std::string out;  // standard output alone: Compose warns on standard error
};

Shell sh(const std::string& cmd, const char* err = "2>/dev/null") {
  Shell r{-1, ""};
  FILE* p = ::popen((cmd + " " + err).c_str(), "r");
  if (!p) return r;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool compose_answers() {
  return sh("docker compose version").rc == 0;
}

#define REQUIRE_COMPOSE()                                                        \
  do {                                                                           \
    if (!compose_answers()) {                                                    \
      const char* ci = std::getenv("CI");                                        \
      if (ci && std::string(ci) == "true") FAIL() << "no docker compose plugin"; \
      GTEST_SKIP() << "no docker compose plugin (run scripts/setup-docker)";     \
    }                                                                            \
  } while (0)

// `docker compose config --format json` in a scratch project with this .env; with err
// "2>&1", its standard error too.
Shell compose_config(const std::string& env_text, const char* err = "2>/dev/null") {
  TempDir project;
  write_file(project.path() / "docker-compose.yml",
             "services:\n  s:\n    image: scratch-only\n    env_file: .env\n");
  write_file(project.path() / ".env", env_text);
  return sh("cd '" + project.path().string() + "' && docker compose config --format json", err);
}

// What Compose hands the service for TLS_DISABLE from this .env; nullopt when it has no such
// entry or refuses the file.
std::optional<std::string> compose_reading(const std::string& env_text) {
  const Shell r = compose_config(env_text);
  if (r.rc != 0) return std::nullopt;
  const auto doc = nlohmann::json::parse(r.out, nullptr, false);
  const auto& service = doc["services"]["s"];
  if (!service.contains("environment") || !service["environment"].contains("TLS_DISABLE"))
    return std::nullopt;
  // Compose writes a literal $ as $$ in its output, to be read again as a Compose file.
  std::string value = service["environment"]["TLS_DISABLE"].get<std::string>();
  for (std::size_t at = 0; (at = value.find("$$", at)) != std::string::npos; ++at)
    value.erase(at, 1);
  return value;
}

TEST(ComposeEnv, TheAppReadsWhatComposeHandsTheContainer) {
  REQUIRE_COMPOSE();
  ScopedEnv env;
  for (const char* name : kEnvCaseVariables) env.set(name, nullptr);
  for (const auto& c : kComposeReadings) {
    const auto compose = compose_reading(c.file);
    EXPECT_EQ(compose, c.value) << c.name << ": Compose itself reads it so";
    EXPECT_EQ(env_value_from_text(c.file, "TLS_DISABLE"), compose.value_or("")) << c.name;
    if (c.line != 0) {
      const Shell refused = compose_config(c.file, "2>&1");
      EXPECT_NE(refused.rc, 0) << c.name;
      EXPECT_NE(refused.out.find(".env: line " + std::to_string(c.line) + ":"), std::string::npos)
          << c.name << ": Compose says " << refused.out;
    }
  }
}

TEST(ComposeEnv, TheEnvironmentComesBeforeTheFile) {
  REQUIRE_COMPOSE();
  ScopedEnv env;
  env.set("X", "1");
  env.set("TLS_DISABLE", "1");
  for (const char* file : {"X=0\nTLS_DISABLE=$X\n", "TLS_DISABLE\n", "TLS_DISABLE=0\n"}) {
    const auto compose = compose_reading(file);
    ASSERT_TRUE(compose) << file;
    EXPECT_EQ(env_value_from_text(file, "TLS_DISABLE"), *compose) << file;
  }
}

TEST(ComposeEnv, AfterSettingTlsDisableComposeReadsOne) {
  REQUIRE_COMPOSE();
  for (const char* before : kEnvSetCases) {
    TempDir base;
    write_file(base.path() / ".env", before);
    env_set(base.path(), {{"TLS_DISABLE", "1"}});
    const std::string after = read_file(base.path() / ".env");
    EXPECT_EQ(compose_reading(after), "1") << before;
    EXPECT_EQ(env_value_from_text(after, "TLS_DISABLE"), "1") << before;
  }
}

}  // namespace
}  // namespace kestrune::testing
