/*
 * Checks SliceImage against a plain byte vector that receives the same changes. Pair applies each
 * change to both, and expect_same then compares the size, the full bytes and several ranges. One
 * test also pins down which changes leave the input borrowed and which force a copy; the other
 * runs random sequences where only the bytes count.
 */
#include "sealwright/slice_image.hpp"

#include <functional>
#include <random>

#include <gtest/gtest.h>

namespace {

using sealwright::Bytes;
using sealwright::SliceImage;

Bytes joined(const sealwright::Pieces& pieces) {
  Bytes out;
  for (const auto& p : pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Since 7 is odd, the pattern repeats only after 256 bytes, so a range shifted by a smaller
// distance shows up.
Bytes counting(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

// Applies the same change to the image and to a plain copy of the input.
struct Pair {
  Bytes input;
  SliceImage image;
  Bytes model;
  // The image is built from the member input, as the parameter has been moved from by then. That
  // relies on input being declared before image.
  Pair(Bytes in, std::size_t head) : input(std::move(in)), image(input, head), model(input) {}

  void cut(std::uint64_t n) { image.cut(n), model.resize(n); }
  void extend(std::uint64_t n) { image.extend_with_zeros(n), model.resize(n, 0); }
  void zero(std::uint64_t from, std::uint64_t to) {
    image.zero(from, to);
    std::fill(model.begin() + from, model.begin() + to, 0);
  }
  // The copy doesn't grow the model, so at plus the length must stay within the current size.
  void write(std::uint64_t at, const Bytes& bytes) {
    image.write(at, bytes);
    std::copy(bytes.begin(), bytes.end(), model.begin() + at);
  }
  void patch(std::size_t at, std::uint8_t v) { image.head()[at] = v, model[at] = v; }
  void expect_same() const {
    ASSERT_EQ(image.size(), model.size());
    EXPECT_EQ(image.to_bytes(), model);
    const std::uint64_t n = model.size();
    // Takes in empty ranges at both ends and ranges that start or stop mid-image. For 10000 bytes
    // they include 0 to 3333, 3333 to 10000 and 2000 to 5000. The pieces are joined first, so how
    // they are split doesn't matter.
    for (auto [from, to] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, n / 3}, {n / 3, n}, {n / 5, n / 2}, {n, n}})
      EXPECT_EQ(joined(image.pieces(from, to)), Bytes(model.begin() + from, model.begin() + to)) << from << " to " << to;
  }
};

TEST(SliceImage, SigningChangesKeepTheInputBorrowedAndOthersCopyItOnce) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> changes;
    bool copied;
  };
  const Bytes signature(100, 0xab);
  // Past the head, the borrowed cases have one cleared or added stretch with at most one write in
  // it. Clearing 5000 to 6000 and then 5500 to 6500 still makes one stretch, while 5000 to 5100
  // and 8000 to 8100 leave input bytes between them and force a copy.
  const std::vector<Case> cases = {
      {"untouched", [](Pair&) {}, false},
      {"first signature: patch, cut, extend, write",
       [&](Pair& p) {
         p.patch(20, 9);
         p.cut(9000);
         p.extend(9008 + 300);
         p.write(9008, signature);
         p.zero(9108, 9308);
       },
       false},
      {"reused room in the middle",
       [&](Pair& p) {
         p.zero(6000, 7000);
         p.write(6000, signature);
         // Starts exactly where the 100 written bytes end, so it clears only the rest of the room
         // and no copy is needed.
         p.zero(6100, 7000);
       },
       false},
      {"reused room at the end, then grown",
       [&](Pair& p) {
         p.zero(9000, 10000);
         p.cut(9000);
         p.extend(12000);
         p.write(9000, signature);
       },
       false},
      {"room cleared twice", [](Pair& p) { p.zero(5000, 6000), p.zero(5500, 6500); }, false},
      {"cut inside the head", [](Pair& p) { p.cut(100); p.extend(5000); }, true},
      {"zeros inside the head", [](Pair& p) { p.zero(10, 20); }, true},
      {"zeros apart from the cleared room", [](Pair& p) { p.zero(5000, 5100), p.zero(8000, 8100); }, true},
      {"extended after a kept tail", [](Pair& p) { p.zero(5000, 5100), p.extend(11000); }, true},
      {"write over the input", [&](Pair& p) { p.write(5000, signature); }, true},
      {"second write", [&](Pair& p) { p.zero(5000, 6000), p.write(5000, signature), p.write(5500, signature); }, true},
      {"zeros over the written signature",
       [&](Pair& p) { p.zero(5000, 6000), p.write(5000, signature), p.zero(5050, 5060); },
       true},
      {"cut through the written signature",
       [&](Pair& p) { p.zero(5000, 6000), p.write(5000, signature), p.cut(5050); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(counting(10000), 4096);
    c.changes(p);
    p.expect_same();
    EXPECT_EQ(p.image.is_copied(), c.copied);
  }
}

TEST(SliceImage, AnySequenceOfChangesGivesThePlainCopysBytes) {
  std::mt19937_64 rng(5);
  // Gives 0 to n - 1, and 0 for n = 0 to avoid a division by zero. Callers pass n + 1 where the
  // end itself is a valid position.
  auto below = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    const std::size_t size = 1 + below(20000);
    // The head length can exceed the input by up to 9 bytes, so a head longer than the slice is
    // tried too.
    Pair p(counting(size), static_cast<std::size_t>(below(size + 10)));
    for (int step = 0; step < 6; ++step) {
      const std::uint64_t n = p.model.size();
      switch (rng() % 5) {
        case 0:
          p.cut(below(n + 1));
          break;
        case 1:
          p.extend(n + below(5000));
          break;
        case 2: {
          const auto from = below(n + 1);
          // Keeps the range inside the image: with n = 100 and from = 40 the length is at most 60.
          // An empty range can come up as well.
          p.zero(from, from + below(n - from + 1));
          break;
        }
        case 3: {
          const auto at = below(n + 1);
          p.write(at, Bytes(static_cast<std::size_t>(below(n - at + 1)), static_cast<std::uint8_t>(rng())));
          break;
        }
        default:
          // The head's size is read afresh because earlier steps may have changed it, and an empty
          // head has no byte to patch.
          if (!p.image.head().empty()) p.patch(static_cast<std::size_t>(below(p.image.head().size())), 0x5a);
      }
    }
    p.expect_same();
    // Stops after the first bad round, so its trace isn't buried under later ones.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
