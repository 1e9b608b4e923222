#include "corvane/startup.hpp"

int main(int argc, char** argv) { return corvane::startup::run(argc, argv); }
