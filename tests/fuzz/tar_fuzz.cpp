// The tar reader and the image manifest: an archive from outside, walked header by header to its
// manifest.json, which names the archive's images.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "setup/setup.h"

namespace {

// A small limit, so that the refusal of a manifest too large is reached too.
constexpr std::uintmax_t kMaxBytes = 4096;

bool image_id(std::string_view id) {
  return id.size() == 71 && id.substr(0, 7) == "sha256:" &&
         std::all_of(id.begin() + 7, id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto manifest = kestrune::tar_member_in(archive, "manifest.json", kMaxBytes, &why);
  if (!manifest) {
    // Every refusal says why.
    KESTRUNE_CHECK(!why.empty());
    return 0;
  }
  // The member's bytes lie in the archive, after a header, within the limit.
  KESTRUNE_CHECK(manifest->size() <= kMaxBytes);
  KESTRUNE_CHECK(size >= 512 + manifest->size());
  KESTRUNE_CHECK(archive.find(*manifest, 512) != std::string_view::npos);

  why.clear();
  const auto images = kestrune::manifest_images(*manifest, &why);
  if (!images) {
    KESTRUNE_CHECK(!why.empty());
    return 0;
  }
  for (const auto& image : *images) {
    KESTRUNE_CHECK(image_id(image.id));
    // The ID's digits were in the manifest as they are.
    KESTRUNE_CHECK(manifest->find(image.id.substr(7)) != std::string::npos);
    for (const auto& tag : image.tags) KESTRUNE_CHECK(!tag.empty());
  }
  return 0;
}
