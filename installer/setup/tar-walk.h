// The tar reader's header walk, shared by the image archives' reader (tar.cpp) and the backup
// file's (backup-file.cpp): it reads each 512-byte header and seeks over the member's data.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

namespace kestrune {

// Reads `n` bytes at `offset` into `out`; false when fewer are there.
using ReadAt = std::function<bool(std::uintmax_t offset, std::size_t n, char* out)>;
ReadAt read_at_in(std::string_view bytes);
// Reads from the stream by seeking; the stream must outlive the reader.
ReadAt read_at_in(std::ifstream& in);

// One member as its headers describe it, extended headers (pax, GNU long names) applied.
struct TarEntry {
  std::string name;  // as written: no leading "./" or "/" taken off
  std::string link;  // a link's target
  char type = '0';
  std::uintmax_t header = 0;  // where its own header begins, after any extended ones
  std::uintmax_t data = 0;    // where its data begins
  std::uintmax_t size = 0;
};

enum class TarEnd {
  end_block,   // a header of zeros at `at`
  region_end,  // the region ended where a header would begin: what is there was read whole
  stopped,     // the visitor asked to stop at the member whose header is at `at`
  cut_short,   // a header or a member's data runs past the region's end
  damaged,     // a header that is not one: bad checksum, a size that is not a number, ...
  unreadable,  // reading failed inside the region
};
struct TarWalk {
  TarEnd end = TarEnd::region_end;
  std::uintmax_t at = 0;
  std::string why;  // for the last three, in words
};

// Walks the archive that fills [begin, end), handing each member to `visit` (false stops the
// walk); the extended headers are read, never handed out.
TarWalk walk_tar(const ReadAt& read_at, std::uintmax_t begin, std::uintmax_t end,
                 const std::function<bool(const TarEntry&)>& visit);

// The type flags of a regular file's member.
inline bool is_regular_type(char type) {
  return type == '0' || type == '\0' || type == '7';
}

}  // namespace kestrune
