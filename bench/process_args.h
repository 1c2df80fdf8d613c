#pragma once

// What the load clients of bench/ share: reading their count options, and the resident memory
// of the server they watch.

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace murvale::bench {

// Reads "--name N" pairs into the counts `options` names; false for a name it does not know, a
// name without a value, or a value outside 1 to 10,000,000.
inline bool ReadCounts(int argc, char** argv,
                       std::initializer_list<std::pair<std::string_view, int*>> options) {
  if (argc % 2 != 1) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    char* end = nullptr;
    const long v = std::strtol(argv[i + 1], &end, 10);
    if (end == argv[i + 1] || *end != '\0' || v < 1 || v > 10'000'000) return false;
    int* into = nullptr;
    for (const auto& [name, count] : options) {
      if (name == argv[i]) into = count;
    }
    if (into == nullptr) return false;
    *into = static_cast<int>(v);
  }
  return true;
}

// The resident memory of process `pid` in KiB, or -1 when it cannot be read.
inline long RssKib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace murvale::bench
