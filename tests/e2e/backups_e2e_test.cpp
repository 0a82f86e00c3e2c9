// A backup and a restore through the real binary's endpoints, against the docker double: what the
// double's docker cp writes lands in the backup byte for byte, goes back to docker cp unchanged,
// and the container is stopped around the copies; a restore's own backups are kept three deep.
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_process.h"
#include "setup/backup-file.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using V = std::vector<std::string>;
namespace fs = std::filesystem;

// The id that the expected cp and rm calls name; the second container a restore makes must have a
// different one.
constexpr const char* kContainer =
    "c0ffee0123456789c0ffee0123456789c0ffee0123456789c0ffee0123456789";
// SetUp writes this id both for the tag kestrune/server:latest and for the running container, so
// the two agree; the backup's info and the create call of a restore must name it too.
const std::string kImage = "sha256:" + std::string(64, 'a');

// A tar as docker cp writes a folder: `root`/ and its files, ustar headers.
std::string tar_of(const std::string& root,
                   const std::vector<std::pair<std::string, std::string>>& files) {
  // One 512-byte ustar block. It starts as all NULs, so unused fields stay empty and the name is
  // terminated without extra work; the name must fit its 100-byte field, as the copy does not
  // check.
  const auto header = [](const std::string& name, char type, std::size_t size) {
    std::string h(512, '\0');
    name.copy(h.data(), name.size());
    std::snprintf(h.data() + 100, 8, "%07o", type == '5' ? 0755u : 0644u);
    std::snprintf(h.data() + 108, 8, "%07o", 0u);
    std::snprintf(h.data() + 116, 8, "%07o", 0u);
    // Sizes are octal text of eleven digits and a NUL: 300,001 bytes become 00001111741.
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    // A fixed time makes equal input give equal bytes. The first test relies on that when it
    // builds a tar a second time to compare it with a saved one.
    std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
    h[156] = type;
    // The length is given because the text holds a NUL. The literal is in two pieces because
    // "\000" in one piece would be read as a single octal escape and swallow the version digits.
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    // The checksum is taken with its own eight bytes counted as spaces, so they are filled before
    // the sum and overwritten after it. The sum is at most 512 * 255 = 130,560, which fits six
    // octal digits.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    // Read as unsigned, or bytes from 0x80 up would be subtracted where char is signed.
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    return h;
  };
  std::string tar = header(root + "/", '5', 0);
  for (const auto& [name, content] : files) {
    tar += header(root + "/" + name, '0', content.size()) + content;
    // Pads the content to a whole block: 16 bytes get 496 more, 300,001 get 31. The outer
    // remainder turns a pad of 512 into 0 when the content already fills its last block.
    tar.append((512 - content.size() % 512) % 512, '\0');
  }
  // Two blocks of zeros end a tar.
  return tar + std::string(1024, '\0');
}

// The same seed gives the same bytes on each run, as the standard fixes the sequence of mt19937;
// each byte is the low eight bits of one draw.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// Calls that change something, in their order; the questions around them are left out.
std::vector<V> changing_calls(const DockerDouble& docker) {
  std::vector<V> out;
  for (const auto& a : docker.argvs()) {
    const bool compose_change =
        a.size() >= 2 && a[0] == "compose" &&
        (a[1] == "stop" || a[1] == "start" || a[1] == "up" || a[1] == "create" || a[1] == "down");
    const bool volume_change =
        a.size() >= 2 && a[0] == "volume" && (a[1] == "rm" || a[1] == "create");
    // A compose or volume call counts only with one of the verbs above, so compose ps is dropped
    // and compose stop kept; cp, rm and create count whatever their arguments are.
    if (compose_change || volume_change || a[0] == "cp" || a[0] == "rm" || a[0] == "create") {
      out.push_back(a);
    }
  }
  return out;
}

// Cuts the member's bytes straight out of the file by its recorded offset and size. An offset past
// the end throws, and a size that runs over the end gives a shorter string, which then fails the
// comparison.
std::string region_of(const fs::path& file, const BackupMember& m) {
  const std::string all = read_file(file);
  return all.substr(static_cast<std::size_t>(m.offset), static_cast<std::size_t>(m.size));
}

// The result points into `r`, so the reading must outlive it. It is null when no member has the
// name, which the tests check before they use it.
const BackupMember* member(const BackupReading& r, const std::string& name) {
  for (const auto& m : r.members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The names in backups/.
std::set<std::string> backup_files(const fs::path& product) {
  std::set<std::string> names;
  // With the error code, a folder that cannot be opened, such as one not made yet, gives an empty
  // set instead of an exception.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(product / "backups", ec)) {
    names.insert(e.path().filename().string());
  }
  return names;
}

class Backups : public ::testing::Test {
 protected:
  // The double's state is written before the app starts, so the app finds the container, its image
  // and its volume from its first question on.
  void SetUp() override {
    write_file(f_.product / ".env", "TLS_DISABLE=\nSECRET_KEY=before\n");
    write_file(f_.product / "__version__.txt", "version = '2.3.1'\n");
    write_file(f_.product / "data" / "notes.txt", "kept on the host");
    const fs::path state = f_.docker.state();
    write_file(state / "image-ids.json", json({{"kestrune/server:latest", kImage}}).dump());
    write_file(state / "container.json",
               json({{"state", "running"}, {"health", "healthy"}, {"image", kImage}}).dump());
    f_.docker.set_volumes({"productfolder_state"});
    // The labels a restore has to put on the volume it makes anew; the first test compares them
    // with what the double holds afterwards.
    labels_ = {{"com.docker.compose.project", "productfolder"},
               {"com.docker.compose.volume", "state"},
               {"com.docker.compose.version", "2.36.2"}};
    write_file(state / "volume-labels.json", json({{"productfolder_state", labels_}}).dump());
    // More than one pipe's worth, and a size that leaves the member's last block part full.
    data_tar_ =
        tar_of("data", {{"notes.txt", "kept on the host"}, {"blob.bin", random_bytes(300'001, 1)}});
    write_file(state / "cp-out" / "data.tar", data_tar_);
    app_ = std::make_unique<AppProcess>(f_);
    port_ = app_->wait_until_serving();
    ASSERT_NE(port_, 0);
  }

  // Posts `path` and follows the poll until the action's outcome; its steps and outcome.
  struct Outcome {
    // `fn` is the name of the event that ended the action, or one of run()'s own words: "no
    // answer", "refused" or "no outcome". `arg` is that event's text or the reason for the
    // refusal.
    std::string fn, arg;
    V steps;
  };
  Outcome run(const std::string& path, const json& body = json::object()) {
    httplib::Client cli("127.0.0.1", port_);
    // The position is taken before the post. Taken after it, early steps could be missed; started
    // from 0, the outcome of an earlier action in the same app would be taken for this one's.
    auto first = cli.Get("/api/poll?since=0");
    if (!first) return {"no answer", "", {}};
    std::int64_t since = json::parse(first->body)["next"].get<std::int64_t>();
    auto res = cli.Post(path, body.dump(), "application/json");
    if (!res) return {"no answer", "", {}};
    // A message in the reply itself means the action was not begun, so there are no events to wait
    // for.
    if (const auto msg = json::parse(res->body).value("msg", ""); !msg.empty()) {
      return {"refused", msg, {}};
    }
    Outcome out;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
      auto poll = cli.Get("/api/poll?since=" + std::to_string(since));
      if (!poll) break;
      const json answer = json::parse(poll->body);
      // The next poll starts where this one ended, so no step is collected twice.
      since = answer["next"].get<std::int64_t>();
      for (const auto& e : answer["events"]) {
        const std::string fn = e["fn"];
        // Text is taken as it is; any other value becomes its JSON text, so a number 3 is "3".
        const std::string arg =
            e["arg"].is_string() ? e["arg"].get<std::string>() : e["arg"].dump();
        if (fn == "progress") out.steps.push_back(arg);
        if (fn == "backedUp" || fn == "restored" || fn == "failed") {
          out.fn = fn;
          out.arg = arg;
          return out;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    // Reached after 60 s or when a poll gets no answer; the steps seen so far are kept for the
    // failure message.
    out.fn = "no outcome";
    return out;
  }

  // Text that is not JSON gives a discarded value here instead of a parse exception.
  json volume_labels() const {
    return json::parse(read_file(f_.docker.state() / "volume-labels.json"), nullptr, false);
  }

  // Declared before `app_`, so it is destroyed after it: the app is gone before its folder and
  // double are.
  ProductFolder f_;
  std::unique_ptr<AppProcess> app_;
  int port_ = 0;
  json labels_;
  std::string data_tar_;
};

TEST_F(Backups, ABackupHoldsWhatDockerCpWroteAndARestoreSendsItBack) {
  const Outcome saved = run("/api/backup");
  ASSERT_EQ(saved.fn, "backedUp") << saved.arg;
  // Fatal, because the next check steps back from end(). The sixth step is checked by its
  // beginning only, as it goes on with a size in parentheses.
  ASSERT_EQ(saved.steps.size(), 6u) << ::testing::PrintToString(saved.steps);
  EXPECT_EQ(V(saved.steps.begin(), saved.steps.end() - 1),
            (V{"Stopping the container...", "Saving the data (1 of 2: /data)...",
               "Saving the data (2 of 2: /state)...", "Saving the configuration...",
               "Starting the container..."}));
  const auto names = backup_files(f_.product);
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  EXPECT_EQ(saved.arg, name);
  EXPECT_TRUE(saved.steps.back().starts_with("Backup saved: " + name + " (")) << saved.steps.back();

  const fs::path file = f_.product / "backups" / name;
  const BackupReading reading = read_backup(file);
  ASSERT_TRUE(reading.readable) << reading.why;
  EXPECT_EQ(reading.info.kind, "manual");
  EXPECT_EQ(reading.info.version, "2.3.1");
  EXPECT_EQ(reading.info.images, V{kImage});
  ASSERT_EQ(reading.info.mounts.size(), 2u);
  // Three entries are the folder itself and its two files; 300,017 is 16 + 300,001 bytes of
  // content, without tar headers or padding.
  EXPECT_EQ(reading.info.mounts[0], (BackupMount{"/data", "bind", "data", 3, 300'017}));
  EXPECT_EQ(reading.info.mounts[1].destination, "/state");
  EXPECT_EQ(reading.info.mounts[1].source, "productfolder_state");
  // The double made the tar of /state, as it had none given.
  const std::string state_tar = read_file(f_.docker.state() / "cp-out" / "state.tar");
  ASSERT_FALSE(state_tar.empty());
  // Members are numbered from 1, while info.mounts counts from 0: mounts/1.tar belongs to
  // mounts[0].
  const BackupMember* data_member = member(reading, "mounts/1.tar");
  const BackupMember* state_member = member(reading, "mounts/2.tar");
  ASSERT_TRUE(data_member && state_member);
  // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both binary strings on a mismatch.
  EXPECT_TRUE(region_of(file, *data_member) == data_tar_);
  EXPECT_TRUE(region_of(file, *state_member) == state_tar);
  const BackupMember* env = member(reading, "product/.env");
  ASSERT_TRUE(env);
  EXPECT_EQ(region_of(file, *env), "TLS_DISABLE=\nSECRET_KEY=before\n");
  EXPECT_EQ(changing_calls(f_.docker),
            (std::vector<V>{{"compose", "stop"},
                            {"cp", "-a", std::string(kContainer) + ":/data", "-"},
                            {"cp", "-a", std::string(kContainer) + ":/state", "-"},
                            {"compose", "start"}}));

  // Other data now: the restore must send the backup's bytes, not what the container holds.
  write_file(f_.docker.state() / "cp-out" / "data.tar",
             tar_of("data", {{"notes.txt", "changed since"}}));
  write_file(f_.product / ".env", "TLS_DISABLE=\nSECRET_KEY=after\n");
  // Empties the record of calls, so that the list checked below holds the restore's calls alone.
  std::filesystem::remove(f_.docker.state() / "calls.jsonl");
  const Outcome restored = run("/api/restore", {{"name", name}});
  ASSERT_EQ(restored.fn, "restored") << restored.arg;
  EXPECT_TRUE(restored.arg.starts_with("Restored the backup of ")) << restored.arg;
  EXPECT_EQ(restored.steps, (V{"Saving the current data first...", "Stopping the container...",
                               "Putting back the data (1 of 2: /data)...",
                               "Putting back the data (2 of 2: /state)...",
                               "Putting back the configuration...", "Starting the container..."}));

  const auto calls = changing_calls(f_.docker);
  // Fatal, because calls[8] is read next. That call is the copy into the second container, whose
  // id is not known beforehand: it is cut from the target "id:/" and then expected again in the rm
  // that follows.
  ASSERT_EQ(calls.size(), 11u) << ::testing::PrintToString(calls);
  const std::string filler = calls[8][3].substr(0, calls[8][3].find(':'));
  EXPECT_NE(filler, kContainer);
  EXPECT_EQ(calls,
            (std::vector<V>{
                {"compose", "stop"},
                {"cp", "-a", std::string(kContainer) + ":/data", "-"},
                {"cp", "-a", std::string(kContainer) + ":/state", "-"},
                // The bind folder through the stopped container, then the volume made anew, with
                // the container that held it gone, through one that skips the image's files.
                {"cp", "-a", "-", std::string(kContainer) + ":/"},
                {"rm", "-f", kContainer},
                {"volume", "rm", "productfolder_state"},
                {"volume", "create", "--label", "com.docker.compose.project=productfolder",
                 "--label", "com.docker.compose.version=2.36.2", "--label",
                 "com.docker.compose.volume=state", "productfolder_state"},
                {"create", "--mount",
                 "type=volume,source=productfolder_state,target=/state,volume-nocopy", kImage},
                {"cp", "-a", "-", filler + ":/"},
                {"rm", "-f", filler},
                {"compose", "up", "--pull", "never", "-d", "--remove-orphans"}}));
  // The double numbers the tars it is sent in order of arrival: /data first, /state second.
  EXPECT_TRUE(read_file(f_.docker.state() / "cp-in-1.tar") == data_tar_);
  EXPECT_TRUE(read_file(f_.docker.state() / "cp-in-2.tar") == state_tar);
  EXPECT_EQ(volume_labels()["productfolder_state"], labels_);
  EXPECT_EQ(read_file(f_.product / ".env"), "TLS_DISABLE=\nSECRET_KEY=before\n");
  EXPECT_EQ(json::parse(read_file(f_.docker.state() / "container.json"))["state"], "running");

  // What was there before the restore is a backup of its own.
  const auto after = backup_files(f_.product);
  ASSERT_EQ(after.size(), 2u);
  for (const auto& other : after) {
    if (other == name) continue;
    const BackupReading before = read_backup(f_.product / "backups" / other);
    ASSERT_TRUE(before.readable) << before.why;
    EXPECT_EQ(before.info.kind, "before-restore");
    const BackupMember* m = member(before, "mounts/1.tar");
    ASSERT_TRUE(m);
    // This is the data changed after the manual backup, so the restore saved it before it
    // overwrote anything.
    EXPECT_TRUE(region_of(f_.product / "backups" / other, *m) ==
                tar_of("data", {{"notes.txt", "changed since"}}));
  }
  // The folder moved aside for the restore went once the restore was whole.
  for (const auto& e : fs::directory_iterator(f_.product)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("data.before-restore-")) << e.path();
  }
}

TEST_F(Backups, RestoresKeepTheirThreeNewestBackupsAndTheManualOne) {
  const Outcome saved = run("/api/backup");
  ASSERT_EQ(saved.fn, "backedUp") << saved.arg;
  const std::string manual = saved.arg;
  std::vector<std::string> made;  // the before-restore backups, oldest first
  // One restore more than the three backups kept, so the last round has to drop made[0].
  for (int i = 0; i < 4; ++i) {
    const auto before = backup_files(f_.product);
    const Outcome restored = run("/api/restore", {{"name", manual}});
    ASSERT_EQ(restored.fn, "restored") << i << ": " << restored.arg;
    for (const auto& n : backup_files(f_.product)) {
      // Only names that are new in this round are added, so a backup dropped in the same round
      // does not disturb the count, and `made` stays in order of age.
      if (!before.contains(n)) made.push_back(n);
    }
    ASSERT_EQ(made.size(), static_cast<std::size_t>(i + 1)) << i;
  }
  EXPECT_EQ(backup_files(f_.product), (std::set<std::string>{manual, made[1], made[2], made[3]}));
  for (const auto& n : {made[1], made[2], made[3]}) {
    EXPECT_EQ(read_backup(f_.product / "backups" / n).info.kind, "before-restore") << n;
  }
}


// A restore that fails part-way puts the data of before it back and says so; the folder moved
// aside goes, .env is the one of before.
TEST_F(Backups, ARestoreThatFailsPartWayPutsTheDataOfBeforeItBack) {
  const Outcome saved = run("/api/backup");
  ASSERT_EQ(saved.fn, "backedUp") << saved.arg;
  write_file(f_.product / ".env", "TLS_DISABLE=\nSECRET_KEY=after\n");
  // The restore's first volume create fails; the one putting the data of before back does not.
  f_.docker.hold("volume-create",
                 {{"rc", 1}, {"stderr", "Error response from daemon: no space left on device\n"}},
                 "volume-create");
  // run() blocks this thread until the restore ends, so another one has to let the held call go.
  // If the call never comes, the wait gives up after 60 s and the join below still returns.
  std::thread releaser([this] {
    if (!f_.docker.wait_held("volume-create", 60s)) return;
    // Set back to normal before the release: the other way round, the volume create that puts the
    // old data back could come first and fail too. The held call itself still fails, as the
    // message expected below shows.
    f_.docker.normal("volume-create");
    f_.docker.release("volume-create");
  });
  const Outcome restored = run("/api/restore", {{"name", saved.arg}});
  // Joined before any check, since destroying a thread that is still joinable ends the whole test
  // program.
  releaser.join();
  EXPECT_EQ(restored.fn, "failed");
  EXPECT_EQ(restored.arg,
            "Restore failed: Could not empty the volume productfolder_state: Error response from "
            "daemon: no space left on device. The data from before the restore is back.");
  // The backup holds "before", so "after" shows that the configuration from just before the
  // restore is in place.
  EXPECT_EQ(read_file(f_.product / ".env"), "TLS_DISABLE=\nSECRET_KEY=after\n");
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(f_.product)) {
    const std::string n = e.path().filename().string();
    if (n.find("before-restore") != std::string::npos) aside.push_back(n);
  }
  // front() is evaluated only when the check fails, and then the list has at least one name.
  EXPECT_TRUE(aside.empty()) << aside.front();
}

}  // namespace
}  // namespace kestrune::testing
