#pragma once
// A simulated AFC file service over an in-memory file tree, with recorded requests and
// injectable faults. The wire format is written here independently of corrick's own codec,
// so that a fault in one does not hide behind the same fault in the other.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/service_stream.hpp"

namespace fakes {

// Status codes the simulated service answers with.
namespace afc_status {
inline constexpr std::uint64_t Success = 0;
inline constexpr std::uint64_t InvalidArg = 7;
inline constexpr std::uint64_t ObjectNotFound = 8;
inline constexpr std::uint64_t ObjectIsDir = 9;
inline constexpr std::uint64_t PermDenied = 10;
inline constexpr std::uint64_t OpNotSupported = 15;
inline constexpr std::uint64_t ObjectExists = 16;
inline constexpr std::uint64_t DirNotEmpty = 33;
}  // namespace afc_status

namespace afc_op {
inline constexpr std::uint64_t Status = 1;
inline constexpr std::uint64_t Data = 2;
inline constexpr std::uint64_t ReadDir = 3;
inline constexpr std::uint64_t RemovePath = 8;
inline constexpr std::uint64_t MakeDir = 9;
inline constexpr std::uint64_t FileOpen = 13;
inline constexpr std::uint64_t FileOpenRes = 14;
inline constexpr std::uint64_t Write = 16;
inline constexpr std::uint64_t FileClose = 20;
}  // namespace afc_op

// A folder tree held in memory; paths are relative to its root, "/" between names.
// Safe to inspect from a test thread while a service writes to it.
class AfcTree {
 public:
  // Creates the folder and any missing parents; an existing folder is fine.
  // Returns the AFC status code of the outcome.
  std::uint64_t make_dir(std::string_view path);
  // Creates or empties a file whose parent folder exists.
  std::uint64_t create_file(std::string_view path);
  std::uint64_t append(std::string_view path, std::span<const std::uint8_t> bytes);
  // The names in a folder, in the tree's (sorted) order; a file's listing is refused
  // with InvalidArg, a missing path's with ObjectNotFound.
  std::uint64_t list(std::string_view path, std::vector<std::string>& names) const;
  // Removes a file or an empty folder (DirNotEmpty for one with entries).
  std::uint64_t remove(std::string_view path);

  // Test inspection and setup.
  bool is_dir(std::string_view path) const;
  std::optional<Bytes> file(std::string_view path) const;
  // Every file under `folder` (the whole tree for ""), keyed by its path below `folder`.
  std::map<std::string, Bytes> files_under(std::string_view folder = "") const;
  void put_file(std::string_view path, Bytes content);  // parents are created

 private:
  struct Node {
    bool is_dir = true;
    Bytes content;
  };
  // A path split into names; none for paths that leave the root ("..").
  static std::optional<std::vector<std::string>> split(std::string_view path);
  static std::string join(const std::vector<std::string>& names, std::size_t count);

  mutable std::mutex mutex_;
  std::map<std::string, Node> nodes_;  // key: normalized path; the root ("") is implicit
};

// One request packet as the service received it: the lengths as declared by the sender.
struct AfcRequest {
  std::uint64_t entire_len = 0;
  std::uint64_t header_payload_len = 0;
  std::uint64_t packet_num = 0;
  std::uint64_t operation = 0;
  Bytes header_payload;
  std::uint64_t payload_size = 0;
  std::string path;  // the path the request is about (the open file's for Write/FileClose)
};

// A fault applies to every request that matches its operation and path (unset = any),
// but for the first `skip` of them, which are served as usual.
struct AfcFault {
  enum class Kind {
    Status,        // answer with a Status reply carrying `status`, do nothing
    BadMagic,      // a success Status reply whose magic is "CFA6LPAB"
    ShortHeader,   // 20 bytes of a reply header, then close the stream
    CloseMidBody,  // a header announcing 8 header-payload bytes, 4 of them, then close
    Raw,           // send `raw` as the reply and do nothing else
    Silent,        // never answer the request; the connection stays open and read
  };
  std::optional<std::uint64_t> operation;
  std::optional<std::string> path;
  Kind kind = Kind::Status;
  std::uint64_t status = 0;
  Bytes raw;
  std::size_t skip = 0;

  static AfcFault with_status(std::uint64_t code) { return {std::nullopt, std::nullopt, Kind::Status, code, {}}; }
  static AfcFault of(Kind kind) { return {std::nullopt, std::nullopt, kind, 0, {}}; }
  static AfcFault raw_reply(Bytes bytes) { return {std::nullopt, std::nullopt, Kind::Raw, 0, std::move(bytes)}; }
  AfcFault after(std::size_t served) && {
    skip = served;
    return std::move(*this);
  }
  AfcFault on(std::uint64_t op) && {
    operation = op;
    return std::move(*this);
  }
  AfcFault at(std::string p) && {
    path = std::move(p);
    return std::move(*this);
  }
};

// Encodes a reply packet as the simulated service writes it.
Bytes afc_reply_bytes(std::uint64_t operation, std::uint64_t packet_num, const Bytes& header_payload,
                      const Bytes& payload = {});
// A raw 40-byte header with every field chosen by the caller.
Bytes afc_raw_header(std::string_view magic, std::uint64_t entire_len, std::uint64_t header_payload_len,
                     std::uint64_t packet_num, std::uint64_t operation);

class FakeAfc {
 public:
  explicit FakeAfc(std::shared_ptr<AfcTree> tree = std::make_shared<AfcTree>());

  AfcTree& tree() { return *tree_; }
  std::shared_ptr<AfcTree> shared_tree() { return tree_; }

  void add_fault(AfcFault fault);
  void clear_faults();
  std::vector<AfcRequest> requests() const;

  // Serves one connection until the peer closes it or a fault ends it.
  Task<void> serve(ServiceStream& stream);

 private:
  struct Session;
  std::optional<AfcFault> fault_for(std::uint64_t operation, const std::string& path);
  void record(AfcRequest request);

  std::shared_ptr<AfcTree> tree_;
  mutable std::mutex mutex_;
  std::vector<AfcFault> faults_;
  std::vector<AfcRequest> requests_;
};

}  // namespace fakes
