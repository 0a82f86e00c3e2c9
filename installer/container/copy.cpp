// The service container's mounts, and their content copied to and from files as the tar streams
// that `docker cp` writes and reads: it works on a stopped container, for named volumes and bind
// mounts alike, and needs nothing inside the image.
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "container/container.h"

namespace kestrune {

namespace {

constexpr double kContainerInspectTimeoutS = 30;
constexpr double kSystemDfTimeoutS = 120;
constexpr double kContainerRemoveTimeoutS = 120;
constexpr double kVolumeTimeoutS = 120;
// A copy of many GB to or from a slow disk.
constexpr double kDockerCopyTimeoutS = 6 * 3600;

std::string json_string(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

ContainerFacts container_facts(const std::string& container) {
  ContainerFacts facts;
  facts.inspect =
      run({"docker", "inspect", "--format", "{{json .State.Running}} {{json .Mounts}}", container},
          kContainerInspectTimeoutS);
  if (!facts.inspect.ok()) return facts;
  const std::string_view out = strip_ws(facts.inspect.out);
  const auto space = out.find(' ');
  if (space == std::string_view::npos) return facts;
  const auto running = nlohmann::json::parse(out.substr(0, space), nullptr, false);
  const auto mounts = nlohmann::json::parse(out.substr(space + 1), nullptr, false);
  if (!running.is_boolean() || !mounts.is_array()) return facts;
  facts.running = running.get<bool>();
  for (const auto& m : mounts) {
    if (!m.is_object()) return facts;
    ContainerMount mount{json_string(m, "Type"), json_string(m, "Name"), json_string(m, "Source"),
                         json_string(m, "Destination")};
    if (mount.destination.empty() || mount.destination.front() != '/') return facts;
    facts.mounts.push_back(std::move(mount));
  }
  facts.answered = true;
  return facts;
}

std::optional<std::uint64_t> size_from_docker_text(std::string_view text) {
  // Docker writes sizes in decimal units: "0B", "512kB", "1.99MB", "2.4GB".
  static constexpr struct {
    std::string_view unit;
    double factor;
  } kUnits[] = {{"TB", 1e12}, {"GB", 1e9}, {"MB", 1e6}, {"kB", 1e3}, {"B", 1}};
  text = strip_ws(text);
  for (const auto& u : kUnits) {
    if (text.size() <= u.unit.size() || !text.ends_with(u.unit)) continue;
    const std::string number(text.substr(0, text.size() - u.unit.size()));
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(std::llround(v * u.factor));
  }
  return std::nullopt;
}

VolumeSizes volume_sizes() {
  VolumeSizes sizes;
  sizes.answer =
      run({"docker", "system", "df", "-v", "--format", "{{json .Volumes}}"}, kSystemDfTimeoutS);
  if (!sizes.answer.ok()) return sizes;
  const auto volumes = nlohmann::json::parse(strip_ws(sizes.answer.out), nullptr, false);
  if (!volumes.is_array()) return sizes;
  for (const auto& v : volumes) {
    if (!v.is_object()) continue;
    const auto bytes = size_from_docker_text(json_string(v, "Size"));
    if (bytes && !json_string(v, "Name").empty()) sizes.bytes[json_string(v, "Name")] = *bytes;
  }
  sizes.answered = true;
  return sizes;
}

CommandResult copy_out_of_container(const std::string& container, const std::string& path,
                                    const std::filesystem::path& file) {
  return run_streaming({"docker", "cp", "-a", container + ":" + path, "-"}, kDockerCopyTimeoutS,
                       {.in = std::nullopt, .out = file});
}

CommandResult copy_into_container(const std::string& container, const std::string& path,
                                  const FileRegion& region) {
  return run_streaming({"docker", "cp", "-a", "-", container + ":" + path}, kDockerCopyTimeoutS,
                       {.in = region, .out = std::nullopt});
}

CommandResult remove_container(const std::string& container) {
  return run({"docker", "rm", "-f", container}, kContainerRemoveTimeoutS);
}

CommandResult recreate_volume(const std::string& name) {
  // Compose knows its volumes by their labels: the new volume gets the old one's.
  CommandResult labels =
      run({"docker", "volume", "inspect", "--format", "{{json .Labels}}", name}, kVolumeTimeoutS);
  if (!labels.ok()) return labels;
  const auto parsed = nlohmann::json::parse(strip_ws(labels.out), nullptr, false);
  std::vector<std::string> create = {"docker", "volume", "create"};
  if (parsed.is_object()) {
    for (const auto& [key, value] : parsed.items()) {
      if (value.is_string())
        create.insert(create.end(), {"--label", key + "=" + value.get<std::string>()});
    }
  }
  create.push_back(name);
  CommandResult removed = run({"docker", "volume", "rm", name}, kVolumeTimeoutS);
  if (!removed.ok()) return removed;
  return run(create, kVolumeTimeoutS);
}

CommandResult volume_filler(const std::string& image, const std::string& volume,
                            const std::string& destination, std::string& container) {
  // Docker copies the image's own files into an empty volume on its first mount, unless told
  // not to: the volume gets the backup's files alone.
  CommandResult r =
      run({"docker", "create", "--mount",
           "type=volume,source=" + volume + ",target=" + destination + ",volume-nocopy", image},
          kContainerInspectTimeoutS);
  container = r.ok() ? std::string(strip_ws(r.out)) : "";
  return r;
}

}  // namespace kestrune
