/*
 * Speaks the service side of AFC over a stream, with an in-memory tree in place of a device.
 * serve() reads a 40-byte header and the two parts it announces, works out which path is meant,
 * records the request, then answers either with a matching fault or with the result of an AfcTree
 * call. Tree methods report refusals as status codes, which serve() wraps into Status replies. The
 * tree and the service each guard their data with a mutex of their own, while open handles belong
 * to a single connection.
 */
#include "tests/fakes/fake_afc.hpp"

#include <array>
#include <cstring>
#include <exception>
#include <utility>

#include "platform/bytes.hpp"

namespace fakes {
namespace {

// Eight magic bytes and four 64-bit fields: 8 + 4 * 8 = 40. Both length fields of a packet count
// these bytes too, so neither can be below 40 in a valid one.
constexpr std::size_t kHeaderSize = 40;
// Requests larger than this are not something the simulated service accepts.
constexpr std::uint64_t kMaxRequestPart = 16u << 20;

// Serves for any header payload that is one number: a status code, or the handle of a file just
// opened.
Bytes u64_payload(std::uint64_t code) {
  Bytes hp;
  platform::append_le<std::uint64_t>(hp, code);
  return hp;
}

}  // namespace

// ---- AfcTree ------------------------------------------------------------------------

std::optional<std::vector<std::string>> AfcTree::split(std::string_view path) {
  // Empty names and "." are dropped, so "/a//./b/" and "a/b" give the same two names and thus the
  // same key in nodes_. Both "" and "/" give an empty list, which stands for the root.
  std::vector<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view name = path.substr(start, end - start);
    // Refused wherever it appears, even in "a/../b", which would stay inside the root.
    if (name == "..") return std::nullopt;
    if (!name.empty() && name != ".") names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

// Joins the first `count` names only: callers pass size() - 1 for the parent folder, so they must
// rule out an empty list first.
std::string AfcTree::join(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += names[i];
  }
  return out;
}

std::uint64_t AfcTree::make_dir(std::string_view path) {
  auto names = split(path);
  if (!names) return afc_status::PermDenied;
  std::lock_guard lock(mutex_);
  // Walks from the shortest prefix down: "a/b/c" visits "a", "a/b" and "a/b/c". The root has no
  // names, so the loop is skipped and the call succeeds.
  for (std::size_t i = 1; i <= names->size(); ++i) {
    auto key = join(*names, i);
    auto it = nodes_.find(key);
    if (it == nodes_.end()) {
      nodes_.emplace(key, Node{});
    } else if (!it->second.is_dir) {
      return afc_status::ObjectExists;
    }
  }
  return afc_status::Success;
}

std::uint64_t AfcTree::create_file(std::string_view path) {
  auto names = split(path);
  if (!names) return afc_status::PermDenied;
  if (names->empty()) return afc_status::ObjectIsDir;
  std::lock_guard lock(mutex_);
  auto parent = join(*names, names->size() - 1);
  // An empty parent is the root, which has no node to look up.
  if (!parent.empty()) {
    auto p = nodes_.find(parent);
    if (p == nodes_.end()) return afc_status::ObjectNotFound;
    if (!p->second.is_dir) return afc_status::ObjectNotFound;
  }
  auto key = join(*names, names->size());
  auto it = nodes_.find(key);
  if (it != nodes_.end() && it->second.is_dir) return afc_status::ObjectIsDir;
  // Replaces the whole node, so an existing file loses its content. Open handles hold paths, not
  // nodes, and go on writing to the new file.
  nodes_[key] = Node{false, {}};
  return afc_status::Success;
}

std::uint64_t AfcTree::append(std::string_view path, std::span<const std::uint8_t> bytes) {
  auto names = split(path);
  if (!names) return afc_status::PermDenied;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(join(*names, names->size()));
  if (it == nodes_.end()) return afc_status::ObjectNotFound;
  if (it->second.is_dir) return afc_status::ObjectIsDir;
  // There is no file position: every write lands at the end, whichever handle it came through.
  it->second.content.insert(it->second.content.end(), bytes.begin(), bytes.end());
  return afc_status::Success;
}

std::uint64_t AfcTree::list(std::string_view path, std::vector<std::string>& names) const {
  auto split_path = split(path);
  if (!split_path) return afc_status::PermDenied;
  std::string prefix = join(*split_path, split_path->size());
  std::lock_guard lock(mutex_);
  if (!prefix.empty()) {
    auto it = nodes_.find(prefix);
    if (it == nodes_.end()) return afc_status::ObjectNotFound;
    if (!it->second.is_dir) return afc_status::InvalidArg;
    // The slash keeps siblings apart: with "a/" as prefix, "ab" does not match. For the root the
    // prefix stays empty and matches every key.
    prefix += '/';
  }
  for (const auto& [key, node] : nodes_) {
    if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
    // Direct entries only: listing "a" gives "b" for the key "a/b" and skips "a/b/c". Names are
    // added behind what the caller already has in the vector.
    if (key.find('/', prefix.size()) == std::string::npos) names.push_back(key.substr(prefix.size()));
  }
  return afc_status::Success;
}

std::uint64_t AfcTree::remove(std::string_view path) {
  auto names = split(path);
  if (!names || names->empty()) return afc_status::PermDenied;
  const std::string key = join(*names, names->size());
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(key);
  if (it == nodes_.end()) return afc_status::ObjectNotFound;
  const std::string children = key + "/";
  // The children must be searched for by "a/", not by taking the node after "a": "a.txt" sorts
  // between "a" and "a/b", because '.' comes before '/'.
  auto child = nodes_.lower_bound(children);
  if (child != nodes_.end() && child->first.compare(0, children.size(), children) == 0) return afc_status::DirNotEmpty;
  nodes_.erase(it);
  return afc_status::Success;
}

bool AfcTree::is_dir(std::string_view path) const {
  auto names = split(path);
  if (!names) return false;
  // The root is not stored in nodes_, so it needs its own answer.
  if (names->empty()) return true;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(join(*names, names->size()));
  return it != nodes_.end() && it->second.is_dir;
}

std::optional<Bytes> AfcTree::file(std::string_view path) const {
  auto names = split(path);
  if (!names) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = nodes_.find(join(*names, names->size()));
  if (it == nodes_.end() || it->second.is_dir) return std::nullopt;
  // A copy made under the lock, so the caller can read it while a service goes on appending.
  return it->second.content;
}

std::map<std::string, Bytes> AfcTree::files_under(std::string_view folder) const {
  std::map<std::string, Bytes> out;
  auto names = split(folder);
  if (!names) return out;
  std::string prefix = join(*names, names->size());
  // With the slash added, a path that names a file matches nothing and gives an empty map, as a
  // missing folder does.
  if (!prefix.empty()) prefix += '/';
  std::lock_guard lock(mutex_);
  for (const auto& [key, node] : nodes_) {
    if (node.is_dir || key.compare(0, prefix.size(), prefix) != 0) continue;
    out.emplace(key.substr(prefix.size()), node.content);
  }
  return out;
}

void AfcTree::put_file(std::string_view path, Bytes content) {
  auto names = split(path);
  if (!names || names->empty()) return;
  // make_dir locks mutex_ itself, and the mutex is not recursive, so this call has to come before
  // the lock below.
  if (names->size() > 1) make_dir(join(*names, names->size() - 1));
  std::lock_guard lock(mutex_);
  nodes_[join(*names, names->size())] = Node{false, std::move(content)};
}

// ---- wire helpers -------------------------------------------------------------------

Bytes afc_raw_header(std::string_view magic, std::uint64_t entire_len, std::uint64_t header_payload_len,
                     std::uint64_t packet_num, std::uint64_t operation) {
  Bytes out(8, 0);
  // A magic shorter than 8 bytes is padded with zeros and a longer one is cut, so the header is 40
  // bytes whatever the caller passes.
  std::memcpy(out.data(), magic.data(), std::min<std::size_t>(magic.size(), 8));
  platform::append_le<std::uint64_t>(out, entire_len);
  platform::append_le<std::uint64_t>(out, header_payload_len);
  platform::append_le<std::uint64_t>(out, packet_num);
  platform::append_le<std::uint64_t>(out, operation);
  return out;
}

Bytes afc_reply_bytes(std::uint64_t operation, std::uint64_t packet_num, const Bytes& header_payload,
                      const Bytes& payload) {
  // The first length covers header and header payload, the entire length adds the payload. A
  // Status reply has 48 and 48; a Data reply with a 7-byte listing has 40 and 47.
  std::uint64_t hpl = kHeaderSize + header_payload.size();
  Bytes out = afc_raw_header("CFA6LPAA", hpl + payload.size(), hpl, packet_num, operation);
  out.insert(out.end(), header_payload.begin(), header_payload.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// ---- FakeAfc ------------------------------------------------------------------------

FakeAfc::FakeAfc(std::shared_ptr<AfcTree> tree) : tree_(std::move(tree)) {}

void FakeAfc::add_fault(AfcFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeAfc::clear_faults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

std::vector<AfcRequest> FakeAfc::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void FakeAfc::record(AfcRequest request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(std::move(request));
}

// Goes through the faults in the order they were added and returns a copy of the first that
// applies. A fault is not used up: it keeps applying until clear_faults().
std::optional<AfcFault> FakeAfc::fault_for(std::uint64_t operation, const std::string& path) {
  std::lock_guard lock(mutex_);
  for (auto& f : faults_) {
    if (f.operation && *f.operation != operation) continue;
    if (f.path && *f.path != path) continue;
    // A skipped request ends the search, so faults added later do not see it. With skip = 2, the
    // first two matching requests are served and the third gets the fault.
    if (f.skip > 0) {
      --f.skip;
      return std::nullopt;
    }
    return f;
  }
  return std::nullopt;
}

// The per-connection state: the open files and their paths.
struct FakeAfc::Session {
  std::map<std::uint64_t, std::string> open_files;
  // Only ever counts up, so a closed handle is not given out again on this connection and its
  // later use is refused.
  std::uint64_t next_fd = 3;
};

namespace {

// What serve() does with one request: the bytes to send, whether to close the stream after them,
// and whether to send nothing at all.
struct Outcome {
  Bytes reply;
  bool close_after = false;
  bool unanswered = false;
};

Outcome fault_reply(const AfcFault& f, std::uint64_t packet_num) {
  switch (f.kind) {
    case AfcFault::Kind::Status:
      return {afc_reply_bytes(afc_op::Status, packet_num, u64_payload(f.status))};
    case AfcFault::Kind::BadMagic: {
      Bytes r = afc_reply_bytes(afc_op::Status, packet_num, u64_payload(0));
      r[7] = 'B';
      return {r};
    }
    case AfcFault::Kind::ShortHeader: {
      Bytes r = afc_reply_bytes(afc_op::Status, packet_num, u64_payload(0));
      // Cuts inside the second length field: 8 bytes of magic, 8 of entire length and 4 of the
      // next.
      r.resize(20);
      return {r, true};
    }
    case AfcFault::Kind::CloseMidBody: {
      Bytes r = afc_reply_bytes(afc_op::Status, packet_num, u64_payload(0));
      // 44 of the 48 bytes that the header announces, so the reader is left waiting within the
      // header payload.
      r.resize(kHeaderSize + 4);
      return {r, true};
    }
    case AfcFault::Kind::Raw:
      return {f.raw};
    case AfcFault::Kind::Silent:
      return {{}, false, true};
  }
  return {};
}

}  // namespace

Task<void> FakeAfc::serve(ServiceStream& stream) {
  Session session;
  try {
    for (;;) {
      std::array<std::uint8_t, kHeaderSize> h{};
      if (!co_await stream.read_exact(h)) co_return;
      AfcRequest req;
      req.entire_len = platform::load_le<std::uint64_t>(h, 8);
      req.header_payload_len = platform::load_le<std::uint64_t>(h, 16);
      req.packet_num = platform::load_le<std::uint64_t>(h, 24);
      req.operation = platform::load_le<std::uint64_t>(h, 32);
      // The order of the tests matters: both lengths are checked against their lower bound before
      // anything is subtracted, since unsigned subtraction would wrap to a huge number. The limits
      // then hold before the buffers below are sized.
      bool sane = std::memcmp(h.data(), "CFA6LPAA", 8) == 0 && req.header_payload_len >= kHeaderSize &&
                  req.entire_len >= req.header_payload_len &&
                  req.header_payload_len - kHeaderSize <= kMaxRequestPart &&
                  req.entire_len - req.header_payload_len <= kMaxRequestPart;
      if (!sane) {
        // Recorded with the declared lengths but without path or payload, so a test can still see
        // the bad header.
        record(req);
        stream.close();
        co_return;
      }
      req.header_payload.resize(req.header_payload_len - kHeaderSize);
      Bytes payload(req.entire_len - req.header_payload_len);
      if (!req.header_payload.empty() && !co_await stream.read_exact(req.header_payload)) co_return;
      if (!payload.empty() && !co_await stream.read_exact(payload)) co_return;
      req.payload_size = payload.size();

      const Bytes& hp = req.header_payload;
      std::optional<std::uint64_t> fd;
      if (req.operation == afc_op::MakeDir || req.operation == afc_op::ReadDir ||
          req.operation == afc_op::RemovePath) {
        // The path is the whole header payload, taken byte for byte; a terminating zero would
        // become part of the name.
        req.path.assign(hp.begin(), hp.end());
      } else if (req.operation == afc_op::FileOpen && hp.size() >= 8) {
        req.path.assign(hp.begin() + 8, hp.end());
      } else if ((req.operation == afc_op::Write || req.operation == afc_op::FileClose) && hp.size() >= 8) {
        // Write and FileClose carry a handle instead of a path. An unknown handle leaves the path
        // empty here and is refused with InvalidArg below.
        fd = platform::load_le<std::uint64_t>(hp);
        auto it = session.open_files.find(*fd);
        if (it != session.open_files.end()) req.path = it->second;
      }
      // Comes before the fault lookup, so requests that get a fault are recorded as well.
      record(req);

      Outcome out;
      // A fault replaces the operation: the tree and the open handles stay as they were.
      if (auto f = fault_for(req.operation, req.path)) {
        out = fault_reply(*f, req.packet_num);
      } else {
        std::uint64_t code = afc_status::Success;
        switch (req.operation) {
          case afc_op::MakeDir:
            code = tree_->make_dir(req.path);
            break;
          case afc_op::ReadDir: {
            std::vector<std::string> names{".", ".."};
            code = tree_->list(req.path, names);
            if (code == afc_status::Success) {
              Bytes listing;
              for (const auto& name : names) {
                // Each name ends with a zero byte: a folder holding only "a" is sent as ".", ".."
                // and "a" in 2 + 3 + 2 = 7 bytes.
                listing.insert(listing.end(), name.begin(), name.end());
                listing.push_back(0);
              }
              out.reply = afc_reply_bytes(afc_op::Data, req.packet_num, {}, listing);
            }
            break;
          }
          case afc_op::RemovePath:
            code = tree_->remove(req.path);
            break;
          case afc_op::FileOpen: {
            std::uint64_t mode = hp.size() >= 8 ? platform::load_le<std::uint64_t>(hp) : 0;
            // Only mode 3 is served, and it creates or empties the file. A header payload too
            // short for a mode counts as mode 0 and gets InvalidArg.
            code = mode == 3 ? tree_->create_file(req.path) : afc_status::InvalidArg;
            if (code == afc_status::Success) {
              std::uint64_t handle = session.next_fd++;
              session.open_files.emplace(handle, req.path);
              out.reply = afc_reply_bytes(afc_op::FileOpenRes, req.packet_num, u64_payload(handle));
            }
            break;
          }
          case afc_op::Write:
            // The handle only leads to a path, so if the file was removed after it was opened,
            // append answers ObjectNotFound.
            code = fd && session.open_files.count(*fd) ? tree_->append(req.path, payload) : afc_status::InvalidArg;
            break;
          case afc_op::FileClose:
            // erase returns how many entries it removed, so closing the same handle twice gives
            // Success, then InvalidArg.
            code = fd && session.open_files.erase(*fd) ? afc_status::Success : afc_status::InvalidArg;
            break;
          default:
            code = afc_status::OpNotSupported;
        }
        // A built reply has at least its 40 header bytes, so an empty one means that no Data or
        // FileOpenRes was made and the code itself is the answer.
        if (out.reply.empty()) out.reply = afc_reply_bytes(afc_op::Status, req.packet_num, u64_payload(code));
      }
      if (out.unanswered) continue;
      co_await stream.write_all(out.reply);
      if (out.close_after) {
        stream.close();
        co_return;
      }
    }
  } catch (const std::exception&) {
    // The peer went away mid-packet; nothing more to serve.
  }
}

}  // namespace fakes
