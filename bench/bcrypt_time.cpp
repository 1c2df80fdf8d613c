// Times one bcrypt hash on the calling thread, the way the server checks a password at login:
// the reference rate for the login figure is the core count divided by this time.
//
//   murvale_bcrypt_time [--cost N] [--runs N] [--threads N]
//
// Prints one line: "seconds=<median> min=<fastest> max=<slowest> runs=<N> cost=<N>". With
// --threads N, N threads hash `runs` times each, all at once, and the line is
// "threads=<N> hashes=<N> wall=<seconds> rate=<hashes per second> cost=<N>": what the machine
// can hash in parallel right now, which on a shared machine is less than the core count says.
// Exits 1 when hashing fails and 2 on a bad argument.

#include <crypt.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// A fixed salt: the work bcrypt does does not depend on the salt's bytes.
constexpr char kSalt[16] = {'m', 'u', 'r', 'v', 'a', 'l', 'e', '-',
                            'b', 'e', 'n', 'c', 'h', '-', 's', 'a'};

bool parseInt(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = static_cast<int>(value);
  return true;
}

// Hashes once with `setting`; the time it took in seconds, or a negative value on failure.
double hashOnce(const char* setting, crypt_data& data) {
  std::memset(&data, 0, sizeof data);
  auto start = std::chrono::steady_clock::now();
  const char* hash = crypt_rn("correct horse battery", setting, &data, sizeof data);
  auto stop = std::chrono::steady_clock::now();
  if (hash == nullptr || hash[0] == '*') return -1;
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int cost = 14;
  int runs = 3;
  int threads = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool ok = i + 1 < argc;
    if (ok && arg == "--cost") {
      ok = parseInt(argv[++i], 4, 20, cost);
    } else if (ok && arg == "--runs") {
      ok = parseInt(argv[++i], 1, 100, runs);
    } else if (ok && arg == "--threads") {
      ok = parseInt(argv[++i], 1, 1024, threads);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(
          stderr,
          "usage: murvale_bcrypt_time [--cost 4..20] [--runs 1..100] [--threads 1..1024]\n");
      return 2;
    }
  }

  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), kSalt, sizeof kSalt, setting,
                       sizeof setting) == nullptr) {
    std::fprintf(stderr, "murvale_bcrypt_time: cannot make a bcrypt setting\n");
    return 1;
  }
  if (threads > 0) {
    std::vector<std::unique_ptr<crypt_data>> data(static_cast<std::size_t>(threads));
    std::vector<int> failures(static_cast<std::size_t>(threads), 0);
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    for (std::size_t t = 0; t < data.size(); ++t) {
      data[t] = std::make_unique<crypt_data>();
      workers.emplace_back([&, t] {
        for (int i = 0; i < runs; ++i) {
          if (hashOnce(setting, *data[t]) < 0) ++failures[t];
        }
      });
    }
    for (auto& w : workers) w.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int f : failures) {
      if (f != 0) {
        std::fprintf(stderr, "murvale_bcrypt_time: hashing failed\n");
        return 1;
      }
    }
    std::printf("threads=%d hashes=%d wall=%.6f rate=%.6f cost=%d\n", threads, threads * runs, wall,
                threads * runs / wall, cost);
    return 0;
  }

  auto data = std::make_unique<crypt_data>();
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    double s = hashOnce(setting, *data);
    if (s < 0) {
      std::fprintf(stderr, "murvale_bcrypt_time: hashing failed\n");
      return 1;
    }
    seconds.push_back(s);
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("seconds=%.6f min=%.6f max=%.6f runs=%d cost=%d\n", seconds[seconds.size() / 2],
              seconds.front(), seconds.back(), runs, cost);
  return 0;
}
