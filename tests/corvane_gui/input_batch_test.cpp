/*
 * Hands SDL events one by one to an InputBatch and spells out the run that a single frame takes,
 * so that a key tapped between two frames is seen down in one frame and released in the next. Each
 * case starts from a fresh batch, in which no key has gone down yet.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/gui/input_batch.hpp"

namespace corvane::gui {
namespace {

SDL_Event key(Uint32 type, SDL_Scancode code) {
  SDL_Event event{};
  event.type = type;
  event.key.keysym.scancode = code;
  return event;
}

SDL_Event text(const char* typed) {
  SDL_Event event{};
  event.type = SDL_TEXTINPUT;
  SDL_strlcpy(event.text.text, typed, sizeof event.text.text);
  return event;
}

// Which of the waiting events one frame takes before it stops ("|" marks the stop).
std::string frame_of(const std::vector<SDL_Event>& waiting) {
  InputBatch batch;
  std::string out;
  for (const SDL_Event& event : waiting) {
    // The refused event is not spelled and later ones are not offered: Escape down gives "d", its
    // release in the same batch is refused, and the result is "d|".
    if (!batch.takes(event)) return out + "|";
    out += event.type == SDL_KEYDOWN ? "d" : event.type == SDL_KEYUP ? "u" : "t";
  }
  return out;
}

TEST(InputBatch, AKeyTappedBetweenTwoFramesIsReleasedInTheNextOne) {
  struct Case {
    const char* name;
    std::vector<SDL_Event> waiting;
    const char* taken;
  };
  const Case cases[] = {
      {"tap", {key(SDL_KEYDOWN, SDL_SCANCODE_ESCAPE), key(SDL_KEYUP, SDL_SCANCODE_ESCAPE)}, "d|"},
      {"release of a key held from before", {key(SDL_KEYUP, SDL_SCANCODE_ESCAPE)}, "u"},
      {"another key's release",
       {key(SDL_KEYDOWN, SDL_SCANCODE_RETURN), key(SDL_KEYUP, SDL_SCANCODE_LSHIFT), key(SDL_KEYUP, SDL_SCANCODE_RETURN)},
       "du|"},
      {"typed text and a repeat", {key(SDL_KEYDOWN, SDL_SCANCODE_A), text("a"), key(SDL_KEYDOWN, SDL_SCANCODE_A), text("a")},
       "dtdt"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_of(c.waiting), c.taken) << c.name;
}

}  // namespace
}  // namespace corvane::gui
