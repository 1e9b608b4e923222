/*
 * Represents an image as boundaries over borrowed input and builds its bytes only on demand. A
 * change first tries to move kept_end_ and tail_from_ or to fill written_. When the result would
 * not fit that form, copy_all renders the image through to_bytes, and from then on changes go
 * straight into head_. pieces turns the boundaries into views, and to_bytes and release build on
 * it, so a new kind of region has to be taught to pieces as well.
 */
#include "sealwright/slice_image.hpp"

#include <algorithm>
#include <array>

namespace sealwright {
namespace {

constexpr std::array<std::uint8_t, 64 * 1024> zero_block{};

}  // namespace

void append_zeros(Pieces& pieces, std::uint64_t count) {
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, zero_block.size()));
    pieces.emplace_back(zero_block.data(), n);
    count -= n;
  }
}

SliceImage::SliceImage(std::span<const std::uint8_t> input, std::size_t head_size)
    : input_(input),
      head_(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(std::min(head_size, input.size()))),
      size_(input.size()),
      kept_end_(input.size()),
      tail_from_(input.size()) {}

SliceImage::SliceImage(Bytes image)
    : head_(std::move(image)), copied_(true), size_(head_.size()), kept_end_(size_), tail_from_(size_) {}

// The order matters: to_bytes still reads the old boundaries, input_ and written_, so it has to
// finish before copied_ is set and they are cleared.
void SliceImage::copy_all() {
  head_ = to_bytes();
  copied_ = true;
  input_ = {};
  kept_end_ = tail_from_ = size_;
  written_.clear();
}

void SliceImage::cut(std::uint64_t length) {
  // Boundaries can't express a shortened head or a cut through the written bytes, so both cases
  // fall back to a full copy.
  if (!copied_ && (length < head_.size() || (!written_.empty() && written_at_ + written_.size() > length))) copy_all();
  size_ = length;
  if (copied_) {
    head_.resize(length);
    kept_end_ = tail_from_ = length;
    return;
  }
  // With kept_end_ 1000, tail_from_ 1400 and size 2000, a cut to 1200 gives 1000, 1200 and 1200:
  // the zeros shrink and the tail is gone.
  kept_end_ = std::min(kept_end_, length);
  tail_from_ = std::min(tail_from_, length);
}

void SliceImage::extend_with_zeros(std::uint64_t length) {
  // Zeros after a kept tail of the input would be a second zero region.
  if (!copied_ && tail_from_ < size_) copy_all();
  size_ = length;
  if (copied_) {
    head_.resize(length, 0);
    kept_end_ = tail_from_ = length;
    return;
  }
  tail_from_ = length;
}

void SliceImage::zero(std::uint64_t from, std::uint64_t to) {
  if (from >= to) return;
  const bool hits_written = !written_.empty() && from < written_at_ + written_.size() && to > written_at_;
  if (!copied_ && !hits_written) {
    if (in_zeros(from, to)) return;
    if (from >= head_.size() && kept_end_ == tail_from_) {
      // No zeros yet: everything after the head is the input's, so the input simply
      // resumes after the new zeros.
      kept_end_ = from;
      tail_from_ = to;
      return;
    }
    // The new range has to touch or overlap the existing zeros. With zeros at [1000, 1400),
    // clearing [1300, 1600) gives [1000, 1600), but clearing [1500, 1600) would wrongly wipe 1400
    // to 1499 too, so it copies instead.
    if (from >= head_.size() && from <= tail_from_ && to >= kept_end_) {
      kept_end_ = std::min(kept_end_, from);
      tail_from_ = std::max(tail_from_, to);
      return;
    }
  }
  if (!copied_) copy_all();
  std::fill(head_.begin() + static_cast<std::ptrdiff_t>(from), head_.begin() + static_cast<std::ptrdiff_t>(to), 0);
}

void SliceImage::write(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // There is room for one written run, so a second write turns the image into a copy even if it
  // also lands in zeros.
  if (!copied_ && written_.empty() && in_zeros(at, at + bytes.size())) {
    written_.assign(bytes.begin(), bytes.end());
    written_at_ = at;
    return;
  }
  if (!copied_) copy_all();
  std::copy(bytes.begin(), bytes.end(), head_.begin() + static_cast<std::ptrdiff_t>(at));
}

Pieces SliceImage::pieces(std::uint64_t from, std::uint64_t to) const {
  Pieces out;
  // Adds the part of [begin, end) that lies in [from, to), taken from `source` at its offset
  // `source_at` for `begin`; no source means zeros.
  auto add = [&](std::uint64_t begin, std::uint64_t end, const std::uint8_t* source, std::uint64_t source_at) {
    const std::uint64_t b = std::max(begin, from), e = std::min(end, to);
    if (b >= e) return;
    if (source)
      out.emplace_back(source + (source_at + (b - begin)), static_cast<std::size_t>(e - b));
    else
      append_zeros(out, e - b);
  };
  add(0, head_.size(), head_.data(), 0);
  if (copied_) return out;
  add(head_.size(), kept_end_, input_.data(), head_.size());
  if (written_.empty()) {
    add(kept_end_, tail_from_, nullptr, 0);
  } else {
    const std::uint64_t written_end = written_at_ + written_.size();
    add(kept_end_, written_at_, nullptr, 0);
    add(written_at_, written_end, written_.data(), 0);
    add(written_end, tail_from_, nullptr, 0);
  }
  add(tail_from_, size_, input_.data(), tail_from_);
  return out;
}

Bytes SliceImage::to_bytes() const {
  Bytes out;
  out.reserve(static_cast<std::size_t>(size_));
  for (const auto& piece : pieces()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Bytes SliceImage::release() && {
  if (copied_) return std::move(head_);
  return to_bytes();
}

}  // namespace sealwright
