// The installation sequence in a temporary product folder, against the docker double.
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "app_process.h"

namespace kestrune::testing {
namespace {

using V = std::vector<std::string>;

// Runs the installation sequence from start to finish in a temporary product folder and checks
// three things against each other: the lines it prints, the calls the docker double recorded, and
// the files left behind. The folder's contents and the double's behaviour are the input, so a test
// sets both before the run. Most tests get their lines from run_install; those that need a hidden
// library or another host name start the install driver as an AppProcess and split its standard
// output themselves. Either way progress_of and outcome_of take the lines apart, and env_line
// reads single settings back from .env.
V progress_of(const V& lines) {
  V out;
  for (const auto& l : lines) {
    if (l.rfind("progress: ", 0) == 0) out.push_back(l.substr(10));
  }
  return out;
}

// "installed" or "failed: " and the first line of the failure text.
std::string outcome_of(const V& lines) {
  for (const auto& l : lines) {
    if (l == "installed" || l.rfind("failed: ", 0) == 0) return l;
  }
  return "";
}

// Returns the whole line with its key, so a key set to nothing ("TLS_DISABLE=") differs from an
// absent key, which gives an empty string. The "=" added to the key keeps a longer key with the
// same start from matching, and the first match wins.
std::string env_line(const ProductFolder& f, const std::string& key) {
  std::istringstream in(read_file(f.product / ".env"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + "=", 0) == 0) return line;
  }
  return "";
}

TEST(Install, FirstInstallationFromNothing) {
  ProductFolder f;
  // Only two of the five names count as archives: names starting with a dot, other endings and an
  // upper-case ".TAR" are passed over. "B.tar" is loaded before "a.tar" because the order goes by
  // byte value, where capitals come before small letters.
  for (const char* name : {"a.tar", "B.tar", ".hidden.tar", "readme.txt", "c.TAR"}) {
    write_file(f.product / "images" / name, "fake image");
  }
  auto lines = run_install(f);
  EXPECT_EQ(outcome_of(lines), "installed");
  EXPECT_EQ(progress_of(lines),
            (V{"Preparing folders...", "Clearing any previous installation...",
               "Generating TLS certificate...", "Creating configuration...",
               "Loading image 1 of 2 (B.tar)...", "Loading image 2 of 2 (a.tar)...",
               "Starting the container...", "Done."}));
  const std::string images = (f.product / "images").string();
  auto argvs = f.docker.argvs();
  // The seven calls are config, ps, volume ls, down, two loads and up. This stops the test on a
  // mismatch, because the checks below index into the list.
  ASSERT_EQ(argvs.size(), 7u);
  // With no .env yet, Compose is given a project folder of its own, named like the product
  // folder and outside it, and removed again afterwards. Before anything is cleared, Docker is
  // asked what it holds of the project: nothing here.
  const std::string compose_file = (f.product / "docker-compose.yml").string();
  // Element 2 of these calls is the temporary project folder, whose path can't be known
  // beforehand. The expected lists below copy it from the call itself, so the length has to be
  // certain first.
  for (std::size_t i = 0; i < 2; ++i) ASSERT_GE(argvs[i].size(), 3u);
  EXPECT_EQ(argvs[0], (V{"compose", "--project-directory", argvs[0][2], "-f", compose_file,
                         "config", "--format", "json"}));
  EXPECT_EQ(argvs[1], (V{"compose", "--project-directory", argvs[1][2], "-f", compose_file, "ps",
                         "-a", "--format", "json"}));
  EXPECT_EQ(argvs[2],
            (V{"volume", "ls", "--filter", "label=com.docker.compose.project=productfolder",
               "--format", "{{.Name}}"}));
  // Drops the three questions so that the clearing call stands in front; it is taken off in turn
  // below, which leaves exactly what runs after the clearing.
  argvs.erase(argvs.begin(), argvs.begin() + 3);
  const V clear = argvs[0];
  ASSERT_EQ(clear.size(), 8u);
  const std::filesystem::path project = clear[2];
  EXPECT_EQ(clear,
            (V{"compose", "--project-directory", clear[2], "-f",
               (f.product / "docker-compose.yml").string(), "down", "-v", "--remove-orphans"}));
  // Compose takes its default project name from the last part of the project folder. With a
  // different last part, "down -v" would act on another project and leave this product's
  // containers and volumes in place.
  EXPECT_EQ(project.filename(), f.product.filename());
  EXPECT_NE(project.parent_path(), f.product);
  // Checks the parent, not just the project folder, so that no empty shell of the temporary
  // location stays behind.
  EXPECT_FALSE(std::filesystem::exists(project.parent_path()));
  argvs.erase(argvs.begin());
  EXPECT_EQ(argvs,
            (std::vector<V>{{"load", "-i", images + "/B.tar"},
                            {"load", "-i", images + "/a.tar"},
                            {"compose", "up", "--pull", "never", "-d", "--remove-orphans"}}));
  // The calls with a project folder elsewhere still have to run from the product folder. canonical
  // resolves links in the temporary path, which could otherwise make the same folder differ as
  // text.
  for (const auto& call : f.docker.calls()) {
    EXPECT_EQ(call["cwd"], std::filesystem::canonical(f.product).string());
  }
  EXPECT_TRUE(std::filesystem::exists(f.docker.state() / "volumes-removed"));
  EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=");
  // The key is random, so only its length can be checked: 11 characters of "SECRET_KEY=" and 40 of
  // key make 51.
  EXPECT_EQ(env_line(f, "SECRET_KEY").size(), std::string("SECRET_KEY=").size() + 40);
  EXPECT_TRUE(std::filesystem::exists(f.product / "data" / "tls" / "server.crt"));
  struct stat st {};
  ASSERT_EQ(::stat((f.product / "data" / "tls" / "server.key").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A first installation that was not confirmed changes nothing while Docker holds the product,
// or cannot tell whether it does: no clearing, no .env, no record of an unfinished installation.
TEST(Install, RefusedBeforeAnythingRunsWhileDockerHoldsTheProduct) {
  struct Case {
    const char* name;
    const char* container;       // the double's container, if any
    V volumes;                   // the double's volumes
    const char* failing_volume;  // stderr of a failing "docker volume ls", if any
    std::string outcome;
    // How far the questions get before the refusal. An exited container settles the matter at the
    // second call (config, ps), while the volume cases need the third (volume ls).
    std::size_t calls;
  } cases[] = {
      {"an exited container",
       "exited",
       {},
       nullptr,
       "failed: Kestrune is already installed in Docker, with its data. Installing again deletes "
       "that data.",
       2},
      {"a volume",
       nullptr,
       {"productfolder_data"},
       nullptr,
       "failed: Kestrune is already installed in Docker, with its data. Installing again deletes "
       "that data.",
       3},
      {"Docker cannot list the volumes",
       nullptr,
       {},
       "permission denied",
       "failed: Docker could not tell whether it holds Kestrune's data: docker volume ls failed "
       "(rc 1): permission denied",
       3},
  };
  for (const auto& c : cases) {
    ProductFolder f;
    write_file(f.product / "images" / "a.tar", "fake image");
    if (c.container) f.docker.set_container(c.container);
    f.docker.set_volumes(c.volumes);
    // The return code and text set here come back in the expected outcome as "(rc 1): permission
    // denied". A question that can't be answered thus refuses the installation just as a found
    // volume does.
    if (c.failing_volume) f.docker.behave("volume", {{"rc", 1}, {"stderr", c.failing_volume}});
    auto lines = run_install(f);
    // Compares the complete output, not just the outcome, so even a single progress line before
    // the refusal fails the test.
    EXPECT_EQ(lines, V{c.outcome}) << c.name;
    auto argvs = f.docker.argvs();
    EXPECT_EQ(argvs.size(), c.calls) << c.name;
    for (const auto& a : argvs) EXPECT_TRUE(asks_for_product_data(a)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.product / ".env")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.product / "data")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.local / "KestruneServer" / "unfinished-installs"))
        << c.name;
    EXPECT_FALSE(std::filesystem::exists(f.docker.state() / "volumes-removed")) << c.name;
  }
}

// Two shortcuts in one run: without archives there is no "Loading image" line, and with both TLS
// files present there is no "Generating TLS certificate..." line. The clearing still takes place,
// since there is no .env yet.
TEST(Install, WithoutArchivesAndWithACertificateInPlace) {
  ProductFolder f;
  write_file(f.product / "data" / "tls" / "server.crt", "mine");
  write_file(f.product / "data" / "tls" / "server.key", "mine");
  auto lines = run_install(f);
  EXPECT_EQ(outcome_of(lines), "installed");
  EXPECT_EQ(progress_of(lines),
            (V{"Preparing folders...", "Clearing any previous installation...",
               "Creating configuration...", "Starting the container...", "Done."}));
  EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=");
  // The text "mine" is no certificate, yet it counts as one in place: the files' presence decides,
  // and the run neither replaces them nor switches TLS off.
  EXPECT_EQ(read_file(f.product / "data" / "tls" / "server.crt"), "mine");
}

TEST(Install, RepeatAfterAStartFailureKeepsTheConfiguration) {
  ProductFolder f;
  write_file(f.product / "images" / "a.tar", "fake image");
  const std::string long_error(400, 'x');
  // With the two-byte character in front, the text has 401 characters but 402 bytes. The expected
  // result has 148 characters, then a space, an ellipsis and a space, then 149 more: 300 in all. A
  // cut counted in bytes would keep a different number of x's.
  f.docker.behave("compose-up", {{"rc", 1}, {"stderr", "\xC3\xA9" + long_error}});
  auto first = run_install(f);
  // Docker's text is cut to 300 characters, counted as characters: with no ": " in it, 148 of
  // its start and 149 of its end.
  EXPECT_EQ(outcome_of(first), "failed: Start failed: \xC3\xA9" + long_error.substr(0, 147) +
                                   " \xE2\x80\xA6 " + long_error.substr(0, 149));
  const std::string env_after_first = read_file(f.product / ".env");
  ASSERT_FALSE(env_after_first.empty()) << "the environment file stays after a start failure";

  f.docker.normal("compose-up");
  // Starts the call log afresh. With the first run's calls still in it, front() below would return
  // that run's opening question instead of the second run's first call.
  std::filesystem::remove(f.docker.state() / "calls.jsonl");
  auto second = run_install(f);
  EXPECT_EQ(outcome_of(second), "installed");
  // Neither a clearing nor a certificate line appears: the first run already left .env and the TLS
  // files, and clearing now would delete data of an installation that only failed to start.
  EXPECT_EQ(progress_of(second),
            (V{"Preparing folders...", "Creating configuration...",
               "Existing configuration found -- keeping it.", "Loading image 1 of 1 (a.tar)...",
               "Starting the container...", "Done."}));
  EXPECT_EQ(read_file(f.product / ".env"), env_after_first);
  EXPECT_EQ(f.docker.argvs().front(), (V{"load", "-i", (f.product / "images" / "a.tar").string()}))
      << "no clearing on a repeat";
}

TEST(Install, AFailedArchiveStopsTheSequence) {
  ProductFolder f;
  write_file(f.product / "images" / "a.tar", "fake");
  // A folder with an archive's name is still counted and passed to docker, so the failure falls on
  // the second of three and leaves a later archive that must not be tried.
  std::filesystem::create_directories(f.product / "images" / "b.tar");  // docker cannot load it
  write_file(f.product / "images" / "c.tar", "fake");
  auto lines = run_install(f);
  // Only the start of the message is compared, as what follows "open " depends on the temporary
  // path and the system's error text.
  EXPECT_EQ(outcome_of(lines).rfind("failed: Image load failed: open ", 0), 0u)
      << outcome_of(lines);
  auto argvs = f.docker.argvs();
  ASSERT_EQ(argvs.size(), 6u);  // config, ps -a, volume ls, down, a.tar, b.tar
  // The last call being the load of b.tar shows that neither c.tar nor "compose up" was reached.
  // Element 2 is the path, after "load" and "-i".
  EXPECT_EQ(argvs.back()[2], (f.product / "images" / "b.tar").string());
  EXPECT_EQ(progress_of(lines).back(), "Loading image 2 of 3 (b.tar)...");
}

TEST(Install, CertificateFailureSwitchesToHttp) {
  struct Case {
    const char* name;
    // Without a value no .env is written, which makes the run a first installation.
    std::optional<std::string> env_before;
    // Empty means that the whole file is not compared: a first installation writes a random secret
    // key, so its text can't be foreseen.
    std::string env_after;
  } cases[] = {
      {"first installation", std::nullopt, ""},
      {"later installation", std::string("# mine\nSECRET_KEY=s\nTLS_DISABLE=\nOTHER=1\n"),
       "# mine\nSECRET_KEY=s\nTLS_DISABLE=1\nOTHER=1\n"},
  };
  for (const auto& c : cases) {
    ProductFolder f;
    if (c.env_before) write_file(f.product / ".env", *c.env_before);
    // A folder where the key should go: generation cannot write it.
    std::filesystem::create_directories(f.product / "data" / "tls" / "server.key");
    auto lines = run_install(f);
    EXPECT_EQ(outcome_of(lines), "installed") << c.name;
    auto progress = progress_of(lines);
    EXPECT_NE(std::find(progress.begin(), progress.end(),
                        "Certificate generation failed -- falling back to HTTP."),
              progress.end())
        << c.name;
    EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=1") << c.name;
    if (!c.env_after.empty()) {
      // Only the TLS_DISABLE line may change. The user's comment, key, other settings and the
      // order of the lines have to come through byte for byte.
      EXPECT_EQ(read_file(f.product / ".env"), c.env_after) << c.name;
    }
    EXPECT_NE(read_file(f.trace_file()).find("  cert generation failed: "), std::string::npos)
        << c.name;
  }
}

// The file the system loads as `soname`, found through one of its symbols; empty when it has none.
std::filesystem::path system_library(const char* soname, const char* symbol) {
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) return {};
  Dl_info info{};
  void* sym = ::dlsym(lib, symbol);
  std::filesystem::path out;
  // dladdr names the file that holds the symbol's address, which gives the library actually loaded
  // rather than a guess at a search path.
  if (sym && ::dladdr(sym, &info) && info.dli_fname) {
    std::error_code ec;
    // Follows links to the real file, since the soname is commonly a link to it. The name in info
    // belongs to the loaded library, so it is turned into a path before dlclose. On an error
    // canonical returns an empty path, which callers check for.
    out = std::filesystem::canonical(info.dli_fname, ec);
  }
  ::dlclose(lib);
  return out;
}

// A wrapper in the product folder that runs the install driver in a mount namespace of its own
// where `lib` reads as an empty file.
std::string driver_without(const ProductFolder& f, const std::filesystem::path& lib,
                           const std::string& name) {
  // copy_file throws when the target exists, so the check allows several wrappers in the same
  // product folder.
  if (!std::filesystem::exists(f.product / "install-driver"))
    std::filesystem::copy_file(KESTRUNE_INSTALL_DRIVER_PATH, f.product / "install-driver");
  const auto wrapper = f.product / name;
  // The inner shell receives the library as $0 and the driver as $1. "unshare -m" keeps the bind
  // mount out of sight of the rest of the system, this test program included. Each step uses exec,
  // so the process that was started becomes the driver itself and its exit status arrives
  // directly. Both paths stand between single quotes and must not contain one.
  write_file(wrapper,
             "#!/bin/sh\nexec unshare -m sh -c 'mount --bind /dev/null \"$0\" && exec \"$1\"' '" +
                 lib.string() + "' '" + (f.product / "install-driver").string() + "'\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  return name;
}

// A system without OpenSSL 3's libcrypto, which is loaded for the certificate alone: the
// installation still completes, over HTTP, with a secret key from the kernel's random source.
// The driver runs in a mount namespace of its own where the library reads as an empty file.
TEST(Install, WithoutLibcryptoCompletesOverHttp) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a system library needs root";
  const auto lib = system_library("libcrypto.so.3", "OpenSSL_version");
  ASSERT_FALSE(lib.empty()) << "no libcrypto.so.3 to hide";
  ProductFolder f;
  AppProcess p(f, {}, driver_without(f, lib, "driver-without-libcrypto"));
  ASSERT_TRUE(p.wait_exit(std::chrono::seconds(120)));
  std::istringstream in(p.stdout_text());
  V lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(outcome_of(lines), "installed") << p.stdout_text() << p.stderr_text();
  const auto progress = progress_of(lines);
  EXPECT_NE(std::find(progress.begin(), progress.end(),
                      "Certificate generation failed -- falling back to HTTP."),
            progress.end());
  EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=1");
  EXPECT_EQ(env_line(f, "SECRET_KEY").size(), std::string("SECRET_KEY=").size() + 40);
  // The text after the last colon is the loader's own and varies between systems, so the search
  // ends there.
  EXPECT_NE(
      read_file(f.trace_file()).find("  cert generation failed: cannot load libcrypto.so.3: "),
      std::string::npos)
      << read_file(f.trace_file());
}

// The DNS names in a PEM certificate's alternative names.
V dns_names_in(const std::filesystem::path& pem_file) {
  const std::string pem = read_file(pem_file);
  // The BIO reads straight from pem's memory without copying it, so pem has to outlive it. The
  // parsed certificate stands on its own, which is why the BIO can be freed before the result is
  // looked at.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  V out;
  // An unreadable certificate gives an empty list, so the caller's comparison fails instead of the
  // test program crashing.
  if (!x) return out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  // names is null for a certificate without alternative names. The loop then does not run, and
  // GENERAL_NAMES_free accepts null.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    // d is a union whose valid member depends on type, so other kinds of entry, such as IP
    // addresses, must be passed over before dNSName is read.
    if (gn->type != GEN_DNS) continue;
    // Built from pointer and length, because the data of an ASN.1 string need not end with a zero
    // byte.
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  X509_free(x);
  return out;
}

// A computer named outside ASCII: the driver runs in a host name namespace of its own.
TEST(Install, AHostNameOutsideAsciiKeepsTls) {
  ProductFolder f;
  std::filesystem::copy_file(KESTRUNE_INSTALL_DRIVER_PATH, f.product / "install-driver");
  AppProcess p(f, {{"KESTRUNE_DRIVER_HOST_NAME", "j\xC3\xBCrgen-laptop"}}, "install-driver");
  ASSERT_TRUE(p.wait_exit(std::chrono::seconds(120)));
  std::istringstream in(p.stdout_text());
  V lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The driver reports in its first line when it could not set the name. The run then says nothing
  // about such names, so the test is skipped rather than failed.
  if (!lines.empty() && lines[0].rfind("no host name: ", 0) == 0) {
    GTEST_SKIP() << "a host name namespace needs root here (" << lines[0] << ")";
  }
  EXPECT_EQ(outcome_of(lines), "installed");
  const auto progress = progress_of(lines);
  EXPECT_EQ(std::find(progress.begin(), progress.end(),
                      "Certificate generation failed -- falling back to HTTP."),
            progress.end());
  EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=");
  // The certificate holds the name's ASCII form: "xn--", the name's ASCII characters
  // "jrgen-laptop", then "dlb", which encodes the missing letter and its place. The order is
  // checked too, with the host name first.
  EXPECT_EQ(dns_names_in(f.product / "data" / "tls" / "server.crt"),
            (V{"xn--jrgen-laptop-dlb", "localhost"}));
  EXPECT_TRUE(std::filesystem::exists(f.product / "data" / "tls" / "server.key"));
}

// Without libidn2, which is loaded only for a host name outside ASCII, the certificate leaves that
// name out and the installation keeps TLS.
TEST(Install, WithoutLibidn2AHostNameOutsideAsciiIsLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "hiding a system library and naming the host need root";
  const auto lib = system_library("libidn2.so.0", "idn2_to_ascii_8z");
  ASSERT_FALSE(lib.empty()) << "no libidn2.so.0 to hide";
  ProductFolder f;
  AppProcess p(f, {{"KESTRUNE_DRIVER_HOST_NAME", "j\xC3\xBCrgen-laptop"}},
               driver_without(f, lib, "driver-without-libidn2"));
  ASSERT_TRUE(p.wait_exit(std::chrono::seconds(120)));
  std::istringstream in(p.stdout_text());
  V lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(outcome_of(lines), "installed") << p.stdout_text() << p.stderr_text();
  EXPECT_EQ(env_line(f, "TLS_DISABLE"), "TLS_DISABLE=");
  // With no way to convert the name, "localhost" is the only DNS name left. The two trace lines
  // checked below give the cause and the effect.
  EXPECT_EQ(dns_names_in(f.product / "data" / "tls" / "server.crt"), V{"localhost"});
  const std::string trace = read_file(f.trace_file());
  EXPECT_NE(trace.find("  cert: cannot load libidn2.so.0: "), std::string::npos) << trace;
  EXPECT_NE(trace.find("  cert: the host name j\xC3\xBCrgen-laptop is left out"), std::string::npos)
      << trace;
}

// The certificate is missing, so this run makes one, but the existing setting wins over it. The
// file has to stay identical, so no secret key or other line may be added to it either.
TEST(Install, ACertificateMadeLaterLeavesHttpInForce) {
  ProductFolder f;
  write_file(f.product / ".env", "TLS_DISABLE=1\n");
  EXPECT_EQ(outcome_of(run_install(f)), "installed");
  EXPECT_TRUE(std::filesystem::exists(f.product / "data" / "tls" / "server.crt"));
  EXPECT_EQ(read_file(f.product / ".env"), "TLS_DISABLE=1\n");
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

TEST(Install, ArchivePathsWithSpacesAndQuotesArriveWhole) {
  ProductFolder f(true, "it's a \"product\" [folder]");
  const auto archive = f.product / "images" / "my \"v2\" image's.tar";
  write_file(archive, "fake image");
  EXPECT_EQ(outcome_of(run_install(f)), "installed");
  // One entry equal to the full path shows that it reached docker as a single argument; a shell in
  // between would have split it at the spaces or eaten the quotes.
  EXPECT_EQ(f.docker.images(), std::vector<std::string>{archive.string()});
}

}  // namespace
}  // namespace kestrune::testing
