#pragma once

namespace zolta {

struct Main {
  // Decides the mode from the command line alone: the self-test, a refusal, or one of the two windowed modes.
  static int main(int argc, char** argv);
};

}  // namespace zolta
