// JSON writing and reading of one page of messages (20 rows with their payloads), the document
// the hottest read returns. The payload sizes follow what clients send: a few hundred bytes of
// ciphertext and a 2048-bit RSA-wrapped key (344 Base64 characters) per row.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "models/json_form.h"
#include "models/records.h"

namespace {

using murvale::models::Message;

murvale::util::Uuid idOf(std::uint64_t n) {
  murvale::util::Uuid id;
  for (int i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  id.bytes[0] = 0x5a;
  return id;
}

// Base64-looking text, so that the writer's escaping does the work it does on real payloads.
std::string base64Text(std::size_t length, std::uint64_t seed) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(length, 'A');
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    out[i] = kAlphabet[(seed >> 58) & 63];
  }
  return out;
}

std::vector<Message> page() {
  std::vector<Message> rows(20);
  for (std::uint64_t i = 0; i < rows.size(); ++i) {
    Message& m = rows[i];
    m.ID = idOf(2 * i + 1);
    m.MessageDataID = idOf(2 * i + 2);
    m.SymmetricKey = base64Text(344, i);
    m.AssociationKey = "c2a1f0e4-conversation-key";
    m.CreatedAt = murvale::util::Time::Utc(1790000000 + static_cast<std::int64_t>(i), 123456000);
    m.MessageData.ID = m.MessageDataID;
    m.MessageData.Data = base64Text(256, i + 100);
    m.MessageData.SenderID = "8d0c3f1e-sender";
    m.MessageData.SymmetricKey = base64Text(344, i + 200);
  }
  return rows;
}

void BM_WritePage(benchmark::State& state) {
  const auto rows = page();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = murvale::models::ToJson(rows);
    bytes += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WritePage);

void BM_ReadPage(benchmark::State& state) {
  const std::string body = murvale::models::ToJson(page());
  for (auto _ : state) {
    std::vector<Message> rows;
    auto status = murvale::models::DecodeWholeBody(body, rows);
    if (!status || rows.size() != 20) {
      state.SkipWithError("the page did not read back");
      break;
    }
    benchmark::DoNotOptimize(rows.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadPage);

// Parsing alone, without filling records, to tell the parser's share from the decoding's.
void BM_ParsePage(benchmark::State& state) {
  const std::string body = murvale::models::ToJson(page());
  for (auto _ : state) {
    auto value = murvale::json::ParseWholeBody(body);
    if (!value) {
      state.SkipWithError("the page did not parse");
      break;
    }
    benchmark::DoNotOptimize(&*value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParsePage);

}  // namespace
