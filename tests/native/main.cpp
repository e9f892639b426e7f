// Runs every registered case; the last line is "N passed, M failed".
#include "check.hpp"

int main() {
  int passed = 0, failed = 0;
  for (const auto& test : check::registry()) {
    try {
      test.body();
      ++passed;
    } catch (const check::Failure& failure) {
      ++failed;
      std::cout << "FAILED " << test.name << ": " << failure.message << "\n";
    } catch (const std::exception& error) {
      ++failed;
      std::cout << "FAILED " << test.name << ": unexpected exception: " << error.what() << "\n";
    }
  }
  std::cout << "core: " << passed << " passed, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
