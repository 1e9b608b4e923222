#include "platform/log/log.hpp"

int main(int, char**) {
  platform::log::init();
  return 0;
}
