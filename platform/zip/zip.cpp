/*
 * Reads zip archives through libzip from any ReadSource and unpacks them below a folder. Source
 * translates libzip's callback commands into reads at a position of its own, and ZipArchive keeps
 * it alive for as long as the libzip handle that points to it. Extraction first plans the whole
 * archive from its central directory, so limits, unusable names and colliding paths are refused
 * before anything is written. Folder entries are then made, and the files are written by several
 * threads, each on its own handle over the shared ReadSource, or by the calling thread alone when
 * the source does not allow concurrent reads.
 */
#include "platform/zip/zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace platform::zip {

using platform::fs::Fd;

// Gives fewer bytes than asked near the end and 0 at or past it: with 10 bytes held, a request for
// 4 at offset 8 copies 2. The early return also keeps the subtraction from wrapping.
std::size_t MemorySource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - offset));
  std::memcpy(out.data(), bytes_.data() + offset, n);
  return n;
}

namespace {

// A file read with pread(2), so that reads never move a shared file position.
class FileSource : public ReadSource {
 public:
  explicit FileSource(const std::filesystem::path& path) {
    do {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw ZipError(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      // Saved because close() may change errno. The descriptor is closed by hand since a
      // destructor does not run for an object whose constructor throws.
      const int err = errno;
      ::close(fd_);
      throw ZipError(fmt::format("cannot read {}: {}", path.string(), std::strerror(err)));
    }
    // Taken once: the archive keeps this length even if the file grows or shrinks later.
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  // Each pread names its own offset, so threads do not disturb one another. This answer is what
  // makes a file archive reopenable and lets extract_all use several threads.
  bool concurrent_reads() const override { return true; }
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    while (true) {
      const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
      // May be fewer bytes than asked, and 0 at the end of the file.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw ZipError(fmt::format("read failed: {}", std::strerror(errno)));
    }
  }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Entry names are arbitrary bytes from the archive, so they are turned into valid UTF-8 and quoted
// before they go into a message.
std::string shown(std::string_view name) { return text::debug_quote(text::utf8_lossy(name)); }

}  // namespace

// ---- the libzip source over a ReadSource ----

// One per libzip handle: handles reopened on the same bytes share the ReadSource, each
// with its own position.
struct ZipArchive::Source {
  // Declared before size, which the constructor reads through this member.
  std::shared_ptr<ReadSource> source;
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  // Set by the callback when a command fails and handed over when libzip asks with
  // ZIP_SOURCE_ERROR.
  zip_error_t error{};
  std::string failure;  // the text of the last exception of `source`

  explicit Source(std::shared_ptr<ReadSource> s) : source(std::move(s)), size(source->size()) {
    zip_error_init(&error);
  }
  ~Source() { zip_error_fini(&error); }

  // Returns the bytes read, or -1 with error set. An exception must not travel through libzip's C
  // code, so it is caught here and its text kept for describe().
  zip_int64_t read(void* data, zip_uint64_t length) {
    // The inner min gives 0 left, not a wrapped number, for a position past the end. With size
    // 100, position 90 and length 64, 10 bytes are asked for.
    const std::uint64_t left = size - std::min(position, size);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, left));
    try {
      const std::size_t n = source->read_at(position, {static_cast<std::uint8_t*>(data), want});
      position += n;
      return static_cast<zip_int64_t>(n);
    } catch (const std::exception& e) {
      failure = e.what();
      zip_error_set(&error, ZIP_ER_READ, EIO);
      return -1;
    }
  }

  // libzip calls this for every operation on the source; user is the pointer given in
  // open_shared(). A command that fails returns -1 and leaves its reason in error.
  static zip_int64_t callback(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto& self = *static_cast<Source*>(user);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        self.position = 0;
        return 0;
      case ZIP_SOURCE_READ:
        return self.read(data, length);
      // Nothing to release: the Source belongs to the ZipArchive, not to libzip.
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = self.size;
        st->valid |= ZIP_STAT_SIZE;
        // libzip expects the size of the filled structure as the answer, not 0.
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self.error, data, length);
      case ZIP_SOURCE_SEEK: {
        // The helper reads the offset and its origin out of data and refuses a target outside 0 to
        // size, setting error itself.
        const zip_int64_t to = zip_source_seek_compute_offset(self.position, self.size, data, length, &self.error);
        if (to < 0) return -1;
        self.position = static_cast<std::uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(self.position);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 0;  // an empty file is no archive
      case ZIP_SOURCE_SUPPORTS:
        // Must agree with the cases of this switch: libzip decides from this set what it may ask
        // of the source. The -1 ends the list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                              ZIP_SOURCE_ACCEPT_EMPTY, ZIP_SOURCE_SUPPORTS, -1);
      default:
        zip_error_set(&self.error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // libzip's text for `e`, with the source's own failure when that caused it.
  std::string describe(zip_error_t* e) const {
    // libzip knows only that a read failed, while failure says why. Other errors keep libzip's
    // text, even if an earlier read left a failure behind.
    std::string text = zip_error_code_zip(e) == ZIP_ER_READ && !failure.empty() ? "Read error: " + failure
                                                                                   : zip_error_strerror(e);
    return text;
  }
};

// Discards instead of closing, since the archive is only read and there are no changes to write
// back. This also frees the libzip source made in open_shared().
void ZipArchive::Closer::operator()(::zip* archive) const noexcept { zip_discard(archive); }

ZipArchive::ZipArchive(std::unique_ptr<Source> source, std::unique_ptr<::zip, Closer> archive)
    : source_(std::move(source)), archive_(std::move(archive)) {}
// Leaves the moved-from archive without a source or handle, fit only for assignment or
// destruction.
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  archive_ = std::move(other.archive_);  // closed before its source goes
  source_ = std::move(other.source_);
  return *this;
}
// The handle goes first, because libzip still calls the Source while it is being closed.
ZipArchive::~ZipArchive() { archive_.reset(); }

ZipArchive ZipArchive::open(std::unique_ptr<ReadSource> reader) { return open_shared(std::move(reader)); }

bool ZipArchive::reopenable() const { return source_->source->concurrent_reads(); }

// The new archive shares the bytes but has a handle and a position of its own, so it can be used
// on another thread. It reads the directory again and can therefore fail with ZipError.
std::optional<ZipArchive> ZipArchive::reopen() const {
  if (!reopenable()) return std::nullopt;
  return open_shared(source_->source);
}

ZipArchive ZipArchive::open_shared(std::shared_ptr<ReadSource> reader) {
  // On the heap, because libzip keeps its raw address: moving the ZipArchive moves only the
  // pointer, and the address stays good.
  auto source = std::make_unique<Source>(std::move(reader));
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* zs = zip_source_function_create(&Source::callback, source.get(), &error);
  if (!zs) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw ZipError(text);
  }
  ::zip* archive = zip_open_from_source(zs, ZIP_RDONLY, &error);
  if (!archive) {
    // A failed open leaves zs with the caller, while a successful one hands it to the archive. The
    // Source is still alive here, as freeing zs calls back into it.
    zip_source_free(zs);
    std::string text = source->describe(&error);
    zip_error_fini(&error);
    throw ZipError(text);
  }
  zip_error_fini(&error);
  return ZipArchive(std::move(source), std::unique_ptr<::zip, Closer>(archive));
}

ZipArchive ZipArchive::open_file(const std::filesystem::path& path) { return open(std::make_unique<FileSource>(path)); }

// A negative count becomes 0 here, whereas plan() throws on it.
std::uint64_t ZipArchive::entry_count() const {
  const zip_int64_t n = zip_get_num_entries(archive_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::uint64_t ZipArchive::size() const { return source_->size; }

std::string ZipArchive::entry_name(std::uint64_t index) const {
  // Raw asks for the stored bytes without any conversion to UTF-8. The result is copied, as libzip
  // owns the text.
  const char* name = zip_get_name(archive_.get(), index, ZIP_FL_ENC_RAW);
  if (!name) throw ZipError(fmt::format("entry {}: {}", index, zip_strerror(archive_.get())));
  return name;
}

// ---- extraction ----

namespace {

// What one entry makes, decided from the central directory alone.
struct Planned {
  std::uint64_t index = 0;
  std::string name;                     // as stored, for messages
  std::vector<std::string> components;  // without "." and empty ones
  // For a folder entry, components names the folder itself; for a file, the last one is the file's
  // name.
  bool is_dir = false;
  bool executable = false;
  // As declared by the archive, 0 for a folder. write_entry() holds the unpacked data to exactly
  // this number.
  std::uint64_t size = 0;
};

[[noreturn]] void refuse(std::string_view name, std::string_view why) {
  throw ZipError(fmt::format("entry {} {}", shown(name), why));
}

// Turns a//./b/ into a and b. Any part that is exactly two dots refuses the entry, even in a/../b,
// which would stay inside; a name such as ..a passes.
std::vector<std::string> components_of(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the end, where the last part may be empty; start then becomes size + 1 and
  // the loop stops.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") refuse(name, "climbs out of the folder");
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// Checks one entry and turns it into its plan. Nothing comes back for an entry such as ./ that
// names only the target folder; whatever cannot be unpacked throws.
std::optional<Planned> plan_entry(::zip* archive, std::uint64_t index) {
  zip_stat_t st;
  if (zip_stat_index(archive, index, ZIP_FL_ENC_RAW, &st) != 0) {
    throw ZipError(fmt::format("entry {}: {}", index, zip_strerror(archive)));
  }
  Planned p;
  p.index = index;
  p.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
  // Also what lets the code below use front() and back().
  if (p.name.empty()) throw ZipError(fmt::format("entry {} has an empty name", index));
  if (p.name.front() == '/') refuse(p.name, "has an absolute name");
  p.components = components_of(p.name);

  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) {
    throw ZipError(fmt::format("entry {}: {}", shown(p.name), zip_strerror(archive)));
  }
  // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
  // regular file that is executable. For other systems 0 stands for no mode, so only a trailing
  // slash can then mark a folder.
  const mode_t unix_mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
  if (S_ISLNK(unix_mode)) refuse(p.name, "is a symbolic link");
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) refuse(p.name, "is encrypted");
  // Both the limits in plan() and the check while writing rest on this number.
  if (!(st.valid & ZIP_STAT_SIZE)) refuse(p.name, "has no size");
  p.is_dir = p.name.back() == '/' || S_ISDIR(unix_mode);
  p.executable = (unix_mode & 0111) != 0;
  // A folder's data is never read, so whatever size it declares does not count towards the limits.
  p.size = p.is_dir ? 0 : st.size;
  // The 0 asks about decompression. Finding this out now avoids stopping halfway through an
  // extraction.
  if (!p.is_dir && (st.valid & ZIP_STAT_COMP_METHOD) && !zip_compression_method_supported(st.comp_method, 0)) {
    refuse(p.name, fmt::format("uses compression method {}, which is not supported", st.comp_method));
  }
  if (p.components.empty()) {
    if (p.is_dir) return std::nullopt;  // the folder itself
    refuse(p.name, "has an empty name");
  }
  return p;
}

// Ends every component with a slash, the last one too, so that a file's path has the same form as
// the folder keys in refuse_collisions() and the two can be compared.
std::string joined(const std::vector<std::string>& components) {
  std::string out;
  for (const auto& c : components) {
    out += c;
    out += '/';
  }
  return out;
}

// Two entries for one path would make what is unpacked depend on which is written last
// (and, with several threads, on timing), so an archive where paths collide is refused
// whole: a repeated name, or a file where another entry needs a folder.
void refuse_collisions(const std::vector<Planned>& entries) {
  // The keys are paths ending in a slash; the values are the entries that first claimed them, kept
  // for the messages.
  std::map<std::string, const Planned*> files, folders;
  for (const Planned& e : entries) {
    std::string path;
    const std::size_t own_folders = e.is_dir ? e.components.size() : e.components.size() - 1;
    for (std::size_t i = 0; i < own_folders; ++i) {
      path += e.components[i] + '/';
      // Catches a file a followed by a/b: the key a/ is already among the files. The reverse order
      // is caught further down, where the file's own path is found among the folders.
      if (auto file = files.find(path); file != files.end())
        refuse(e.name, fmt::format("needs a folder where entry {} is a file", shown(file->second->name)));
      // emplace keeps the first claimant. Folders may be shared or repeated freely, since making
      // one twice changes nothing.
      folders.emplace(path, &e);
    }
    if (e.is_dir) continue;
    path = joined(e.components);
    if (auto file = files.find(path); file != files.end())
      refuse(e.name, fmt::format("repeats the name of entry {}", shown(file->second->name)));
    if (auto folder = folders.find(path); folder != folders.end())
      refuse(e.name, fmt::format("is a file where entry {} needs a folder", shown(folder->second->name)));
    files.emplace(path, &e);
  }
}

// The largest total the declared sizes may reach for an archive of `archive_size` bytes.
std::uint64_t expansion_bound(std::uint64_t archive_size, std::uint64_t ratio) {
  // The floor gives small archives room, since a tiny file may honestly unpack to many times its
  // size.
  const std::uint64_t base = std::max(archive_size, EXPANSION_BASE_FLOOR);
  // Dividing first shows whether the product would overflow: a base of 2^60 with ratio 100 yields
  // UINT64_MAX. The inner max only avoids a division by zero; a ratio of 0 still gives a bound of
  // 0.
  return base > UINT64_MAX / std::max<std::uint64_t>(ratio, 1) ? UINT64_MAX : base * ratio;
}

// Keeps archive order and writes nothing. The number of entries is checked before memory is
// reserved for them.
std::vector<Planned> plan(::zip* archive, std::uint64_t archive_size, const ExtractLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw ZipError(zip_strerror(archive));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    throw ZipError(fmt::format("archive has {} entries, more than the limit of {}", count, limits.max_entries));
  }
  const std::uint64_t expansion = expansion_bound(archive_size, limits.max_expansion_ratio);
  std::vector<Planned> out;
  out.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < static_cast<std::uint64_t>(count); ++i) {
    auto p = plan_entry(archive, i);
    if (!p) continue;
    // Compared by subtraction, as a sum could overflow. total never exceeds the limit, so the
    // difference cannot wrap: with a limit of 100 and 90 so far, an entry of 20 is refused because
    // only 10 are left.
    if (p->size > limits.max_total_size - total) {
      throw ZipError(fmt::format("archive declares more than the limit of {} bytes", limits.max_total_size));
    }
    total += p->size;
    if (total > expansion) {
      throw ZipError(fmt::format("archive of {} bytes declares more than {} times as much once unpacked",
                                 archive_size, limits.max_expansion_ratio));
    }
    out.push_back(std::move(*p));
  }
  // Runs once out has stopped growing, as it keeps pointers to the elements.
  refuse_collisions(out);
  return out;
}

// The error number comes as an argument, so formatting the message cannot change it first.
[[noreturn]] void fail_errno(std::string_view name, std::string_view what, int err) {
  throw ZipError(fmt::format("entry {}: {}: {}", shown(name), what, std::strerror(err)));
}

// Repeats a system call that a signal interrupted. The call must follow the convention of a
// negative result with errno set.
template <class F>
int retry(F call) {
  int r;
  do {
    r = call();
  } while (r < 0 && errno == EINTR);
  return r;
}

// Opens the folder `component` inside `parent`, making it first when it is missing.
Fd enter_folder(int parent, const std::string& component, std::string_view name) {
  // An existing name is accepted, which also covers two threads making the same folder at once. If
  // it is a file or a link, the open below refuses it through O_DIRECTORY and O_NOFOLLOW.
  if (::mkdirat(parent, component.c_str(), 0755) != 0 && errno != EEXIST) fail_errno(name, "cannot create folder", errno);
  Fd dir(retry([&] { return ::openat(parent, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (dir.get() < 0) fail_errno(name, "cannot open folder", errno);
  return dir;
}

// write() may take only part of the data, so this goes on from where it stopped until nothing is
// left.
void write_all(int fd, const std::uint8_t* data, std::size_t size, std::string_view name) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno(name, "cannot write", errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

void write_entry(::zip* archive, const Planned& entry, int parent, std::vector<std::uint8_t>& buffer) {
  // plan_entry() lets no file through without a component, so back() is valid.
  const std::string& leaf = entry.components.back();
  // O_EXCL means an existing file is never overwritten: unpacking over one fails. Two names that
  // differ by bytes but are one name to the file system fail here too.
  Fd out(retry([&] {
    return ::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    entry.executable ? 0755 : 0644);
  }));
  if (out.get() < 0) fail_errno(entry.name, "cannot create file", errno);

  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, entry.index, 0));
  if (!in) throw ZipError(fmt::format("entry {}: {}", shown(entry.name), zip_strerror(archive)));
  std::uint64_t written = 0;
  while (true) {
    const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
    if (n < 0) throw ZipError(fmt::format("entry {}: {}", shown(entry.name), zip_file_strerror(in.get())));
    if (n == 0) break;
    // Checked before the write, so the file never grows past what was planned: with 100 declared
    // and 90 written, a block of 20 is refused. written stays at or below size, so the subtraction
    // cannot wrap.
    if (static_cast<std::uint64_t>(n) > entry.size - written) refuse(entry.name, "is larger than its declared size");
    write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), entry.name);
    written += static_cast<std::uint64_t>(n);
  }
  if (written != entry.size) refuse(entry.name, "is shorter than its declared size");
  // Closed explicitly because some file systems report a failed write only at close.
  if (out.close() != 0) fail_errno(entry.name, "cannot write", errno);
}

}  // namespace

namespace {

// Opens (making them when missing) the folders of the entry's path below `root`; for a
// file entry, all but its last component. Each component is created and opened relative
// to its parent's descriptor, so no link, wherever it came from, can lead a later name
// out of the folder.
Fd enter_folders(int root, const Planned& entry) {
  const std::size_t folders = entry.is_dir ? entry.components.size() : entry.components.size() - 1;
  Fd current;
  int parent = root;
  for (std::size_t i = 0; i < folders; ++i) {
    // The right side runs before the assignment, so the parent's descriptor is still open while
    // the child is opened through it.
    current = enter_folder(parent, entry.components[i], entry.name);
    parent = current.get();
  }
  return current;  // empty when the parent is the root itself
}

// folder stays open until the file is written, since write_entry() creates the file relative to
// it. For a folder entry, making the path is the whole work and the buffer is not used.
void extract_entry(::zip* archive, int root, const Planned& entry, std::vector<std::uint8_t>& buffer) {
  Fd folder = enter_folders(root, entry);
  if (!entry.is_dir) write_entry(archive, entry, folder.get() >= 0 ? folder.get() : root, buffer);
}

// The order of the work: folder entries first, then the files, largest first so that no
// thread is left with a big one at the end. No two entries meet (refuse_collisions), so
// the files may be written in any order and at the same time.
struct WorkOrder {
  // Both lists point into the planned entries, which must outlive them and not move.
  std::vector<const Planned*> folders;
  std::vector<const Planned*> files;
};

WorkOrder order_work(const std::vector<Planned>& entries) {
  WorkOrder order;
  for (const Planned& e : entries) (e.is_dir ? order.folders : order.files).push_back(&e);
  // Stable, so files of equal size keep their archive order.
  std::stable_sort(order.files.begin(), order.files.end(),
                   [](const Planned* a, const Planned* b) { return a->size > b->size; });
  return order;
}

// A max_threads of 0 leaves the choice to the hardware, capped by MAX_EXTRACT_THREADS;
// hardware_concurrency() may answer 0, which becomes 1. A number given by the caller is not
// capped, but there are never more threads than files: 6 wanted for 2 files gives 2.
unsigned thread_count(const ExtractLimits& limits, std::size_t files) {
  unsigned wanted = limits.max_threads ? limits.max_threads
                                       : std::min(std::max(1u, std::thread::hardware_concurrency()), MAX_EXTRACT_THREADS);
  return static_cast<unsigned>(std::min<std::size_t>(wanted, files));
}

// Writes `files` with up to `threads` threads, each pulling the next entry; the calling
// thread is one of them and uses `archive`, every other reads through a handle of its own.
// After a failure no thread starts another entry; the failure of the earliest entry in
// archive order among those that failed is thrown.
void write_in_parallel(ZipArchive& archive, int root, const std::vector<const Planned*>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::optional<std::pair<std::uint64_t, std::exception_ptr>> failure;
  // Call it only from a catch block, as it takes the exception being handled. The flag is set
  // before the lock so that other threads stop taking entries without waiting for it.
  auto note_failure = [&](std::uint64_t index) {
    failed = true;
    std::lock_guard lock(failure_mutex);
    if (!failure || index < failure->first) failure.emplace(index, std::current_exception());
  };
  auto work = [&](::zip* handle) {
    std::vector<std::uint8_t> buffer(64 * 1024);
    while (!failed) {
      // The atomic increment gives each index to one thread only. Every thread may step past the
      // end once, hence the bounds test.
      const std::size_t i = next++;
      if (i >= files.size()) return;
      try {
        extract_entry(handle, root, *files[i], buffer);
      } catch (...) {
        // No return is needed: the flag now set ends the loop. Entries that other threads have
        // already begun are still finished.
        note_failure(files[i]->index);
      }
    }
  };
  {
    // Leaving this block joins the helpers, so the locals they refer to outlive them and failure
    // can be read afterwards without the lock.
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      helpers.emplace_back([&] {
        std::optional<ZipArchive> own;
        try {
          // reopen() uses only the shared ReadSource, not the libzip handle that the calling
          // thread is working with at the same time.
          own = archive.reopen();
        } catch (...) {
          // Index 0 puts this failure ahead of that of any later entry, since it belongs to no
          // entry of its own.
          note_failure(0);
          return;
        }
        if (own) work(own->native());
      });
    }
    // Runs even when threads is 0, which happens with no files; the loop then ends at its first
    // bounds test.
    work(archive.native());
  }
  if (failure) std::rethrow_exception(failure->second);
}

}  // namespace

// The target folder must already exist and its last component must not be a link. A refusal by
// plan() leaves the folder untouched, while a failure during writing leaves in place what was
// unpacked before it.
void extract_all(ZipArchive& archive, const std::filesystem::path& folder, ExtractLimits limits) {
  const std::vector<Planned> entries = plan(archive.native(), archive.size(), limits);

  Fd root(retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (root.get() < 0) throw ZipError(fmt::format("cannot open folder {}: {}", folder.string(), std::strerror(errno)));

  const WorkOrder order = order_work(entries);
  std::vector<std::uint8_t> buffer(64 * 1024);
  // Done by this thread alone, in archive order. Folders that no entry lists are made on the way
  // to the files that need them.
  for (const Planned* entry : order.folders) extract_entry(archive.native(), root.get(), *entry, buffer);
  // A source without concurrent reads gets one thread, because the helpers could not open handles
  // of their own.
  write_in_parallel(archive, root.get(), order.files,
                    archive.reopenable() ? thread_count(limits, order.files.size()) : 1);
}

}  // namespace platform::zip
