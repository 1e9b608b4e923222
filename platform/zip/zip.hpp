#pragma once
// Reading ZIP archives (libzip) from any random-access source, and the one extractor that
// unpacks an archive from outside (an IPA) into a folder without ever writing outside it.
//
// extract_all checks every entry before it writes a byte: names that are absolute, empty
// or climb with "..", symbolic-link entries, encrypted entries, unsupported compression,
// entries whose paths collide (a repeated name, once "." and empty components are
// dropped, or a file where another entry needs a folder) and archives beyond the
// ExtractLimits are refused. It then creates every folder and file relative to the target
// folder's descriptor, one name component at a time, never following a link and never
// reusing an existing file. Only regular files and folders are made; of an entry's
// attributes only the execute bit is kept (files 0644 or 0755, folders 0755, less the
// umask). The files are written by several threads at once, each through a libzip handle
// of its own, when the source allows reads from several threads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

struct zip;

namespace platform::zip {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Random-access bytes an archive is read from. read_at may return fewer bytes than asked
// (0 only at the end); it throws on failure, and the text reaches the ZipError.
class ReadSource {
 public:
  virtual ~ReadSource() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // Whether read_at may be called from several threads at once (it keeps no position of
  // its own); only then is an archive extracted by several threads.
  virtual bool concurrent_reads() const { return false; }
};

// Bytes held in memory.
class MemorySource : public ReadSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  bool concurrent_reads() const override { return true; }

 private:
  std::vector<std::uint8_t> bytes_;
};

class ZipArchive {
 public:
  // Reads the archive's central directory; ZipError when it is no ZIP archive or the
  // source fails.
  static ZipArchive open(std::unique_ptr<ReadSource> source);
  static ZipArchive open_file(const std::filesystem::path& path);

  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  // A second handle on the same source, with a position of its own, for another thread;
  // none when the source does not allow concurrent reads. ZipError as for open.
  std::optional<ZipArchive> reopen() const;
  bool reopenable() const;

  std::uint64_t entry_count() const;
  // The archive's own size in bytes.
  std::uint64_t size() const;
  // The entry's name as stored, byte for byte.
  std::string entry_name(std::uint64_t index) const;
  ::zip* native() const { return archive_.get(); }

 private:
  struct Source;
  struct Closer {
    void operator()(::zip* archive) const noexcept;
  };
  ZipArchive(std::unique_ptr<Source> source, std::unique_ptr<::zip, Closer> archive);
  static ZipArchive open_shared(std::shared_ptr<ReadSource> source);

  // The source outlives the archive handle that reads from it.
  std::unique_ptr<Source> source_;
  std::unique_ptr<::zip, Closer> archive_;
};

// Bounds on what one archive may make, checked against the central directory before
// anything is written; an entry that inflates past its declared size fails while written.
struct ExtractLimits {
  std::uint64_t max_entries = 200'000;
  std::uint64_t max_total_size = std::uint64_t{8} << 30;  // 8 GiB, summed declared sizes
  // The summed declared sizes may be at most this many times the archive's own size,
  // counted as at least EXPANSION_BASE_FLOOR: a few-megabyte archive must not fill the
  // temporary folder (often in memory) with gigabytes, while real bundles, which
  // compress a few times over, are far below it.
  std::uint64_t max_expansion_ratio = 100;
  // Threads writing files; 0: one per processor, at most MAX_EXTRACT_THREADS.
  unsigned max_threads = 0;
};

inline constexpr unsigned MAX_EXTRACT_THREADS = 8;
// The least archive size the expansion ratio is taken of, so that a small archive of
// repetitive data still unpacks.
inline constexpr std::uint64_t EXPANSION_BASE_FLOOR = std::uint64_t{1} << 20;

// Unpacks every entry into `folder`, which must be an existing folder (not a link to
// one). Throws ZipError naming the entry at fault; on a failure after the checks, what
// was written so far stays inside `folder`.
void extract_all(ZipArchive& archive, const std::filesystem::path& folder, ExtractLimits limits = {});

}  // namespace platform::zip
