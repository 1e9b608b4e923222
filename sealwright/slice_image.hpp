#pragma once
// One Mach-O image while it is signed, kept as what differs from the bytes it was read
// from, so that a large executable is neither copied into memory nor assembled before it
// is hashed and written.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.hpp"

namespace sealwright {

using platform::Bytes;
using Pieces = std::vector<std::span<const std::uint8_t>>;

// Appends `count` zero bytes to `pieces` as views of one shared block of zeros.
void append_zeros(Pieces& pieces, std::uint64_t count);

// The image is, in order: a patched copy of the input's first bytes (the header and load
// commands), the input's bytes after them unchanged, zero bytes with the signature written
// somewhere among them, and the input's bytes from some offset on, each at its own offset
// in the input. Signing changes an image only in ways that keep this shape (patching the
// load commands, cutting the image, extending it with zeros, clearing the old signature
// room, writing the new signature into zeros); any other change copies the whole image
// once and from then on works on that copy.
class SliceImage {
 public:
  // Borrows `input`, which must stay unchanged while the image lives; copies its first
  // `head_size` bytes (at most the input's length).
  SliceImage(std::span<const std::uint8_t> input, std::size_t head_size);
  // Owns `image` and changes it in place.
  explicit SliceImage(Bytes image);

  std::uint64_t size() const { return size_; }
  // The patched first bytes of the image; every offset below head().size() may be written.
  Bytes& head() { return head_; }
  const Bytes& head() const { return head_; }

  // Drops the bytes from `length` on (length <= size()).
  void cut(std::uint64_t length);
  // Appends zero bytes up to `length` (length >= size()).
  void extend_with_zeros(std::uint64_t length);
  // Sets [from, to) to zero bytes (to <= size()).
  void zero(std::uint64_t from, std::uint64_t to);
  // Writes `bytes` at `at` (at + bytes.size() <= size()).
  void write(std::uint64_t at, std::span<const std::uint8_t> bytes);

  // The bytes [from, to) as consecutive views (to <= size()), valid until the next change.
  Pieces pieces(std::uint64_t from, std::uint64_t to) const;
  Pieces pieces() const { return pieces(0, size_); }
  Bytes to_bytes() const;
  // The whole image, without a copy when it already is one.
  Bytes release() &&;
  // True once a change outside the shape above made the image a plain copy.
  bool is_copied() const { return copied_; }

 private:
  void copy_all();
  bool in_zeros(std::uint64_t from, std::uint64_t to) const { return from >= kept_end_ && to <= tail_from_; }

  std::span<const std::uint8_t> input_;
  Bytes head_;
  bool copied_ = false;
  std::uint64_t size_ = 0;
  // [head_.size(), kept_end_) is the input's; [kept_end_, tail_from_) zeros but for
  // `written_` at `written_at_`; [tail_from_, size_) the input's again.
  std::uint64_t kept_end_ = 0;
  std::uint64_t tail_from_ = 0;
  Bytes written_;
  std::uint64_t written_at_ = 0;
};

}  // namespace sealwright
