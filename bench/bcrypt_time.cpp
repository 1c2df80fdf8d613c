// Times one bcrypt hash on the calling thread, the way the server checks a password at login:
// the reference rate for the login figure is the core count divided by this time.
//
//   murvale_bcrypt_time [--cost N] [--runs N] [--threads N] [--reference | --compare]
//
// The server hashes the password's bytes with their length (nettle); --reference times the
// system's C-string implementation (libxcrypt) instead, which the server used before, so that
// the two can be compared; --compare times both in turn, run by run, and adds
// "reference=<median> ratio=<reference / server>" to the line.
//
// Prints one line: "seconds=<median> min=<fastest> max=<slowest> runs=<N> cost=<N>". With
// --threads N, N threads hash `runs` times each, all at once, and the line is
// "threads=<N> hashes=<N> wall=<seconds> rate=<hashes per second> cost=<N>": what the machine
// can hash in parallel right now, which on a shared machine is less than the core count says.
// Exits 1 when hashing fails and 2 on a bad argument.

#include <crypt.h>
#include <nettle/blowfish.h>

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

bool reference = false;

// Hashes once with `setting`; the time it took in seconds, or a negative value on failure.
double hashOnce(const char* setting, crypt_data& data) {
  static constexpr std::string_view kPassword = "correct horse battery";
  std::memset(&data, 0, sizeof data);
  auto start = std::chrono::steady_clock::now();
  bool ok;
  if (reference) {
    const char* hash = crypt_rn(kPassword.data(), setting, &data, sizeof data);
    ok = hash != nullptr && hash[0] != '*';
  } else {
    std::uint8_t out[BLOWFISH_BCRYPT_HASH_SIZE];
    ok =
        nettle_blowfish_bcrypt_hash(
            out, kPassword.size(), reinterpret_cast<const std::uint8_t*>(kPassword.data()),
            std::strlen(setting), reinterpret_cast<const std::uint8_t*>(setting), -1, nullptr) == 1;
  }
  auto stop = std::chrono::steady_clock::now();
  if (!ok) return -1;
  return std::chrono::duration<double>(stop - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int cost = 14;
  int runs = 3;
  int threads = 0;
  bool compare = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool ok = i + 1 < argc;
    if (ok && arg == "--cost") {
      ok = parseInt(argv[++i], 4, 20, cost);
    } else if (ok && arg == "--runs") {
      ok = parseInt(argv[++i], 1, 100, runs);
    } else if (arg == "--reference" || arg == "--compare") {
      (arg == "--reference" ? reference : compare) = true;
      ok = true;
    } else if (ok && arg == "--threads") {
      ok = parseInt(argv[++i], 1, 1024, threads);
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr,
                   "usage: murvale_bcrypt_time [--cost 4..20] [--runs 1..100] [--threads 1..1024] "
                   "[--reference | --compare]\n");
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
  std::vector<double> seconds, referenceSeconds;
  for (int i = 0; i < runs; ++i) {
    // Alternating, so that the machine's load drifts over both implementations alike.
    for (bool theirs : compare ? std::vector{i % 2 == 1, i % 2 == 0} : std::vector{reference}) {
      reference = theirs;
      double s = hashOnce(setting, *data);
      if (s < 0) {
        std::fprintf(stderr, "murvale_bcrypt_time: hashing failed\n");
        return 1;
      }
      (compare && theirs ? referenceSeconds : seconds).push_back(s);
    }
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("seconds=%.6f min=%.6f max=%.6f runs=%d cost=%d", seconds[seconds.size() / 2],
              seconds.front(), seconds.back(), runs, cost);
  if (compare) {
    std::sort(referenceSeconds.begin(), referenceSeconds.end());
    double theirs = referenceSeconds[referenceSeconds.size() / 2];
    std::printf(" reference=%.6f ratio=%.6f", theirs, theirs / seconds[seconds.size() / 2]);
  }
  std::printf("\n");
  return 0;
}
