// Throughput of the multipart parser on a few kinds of body, each next to a
// reference pass over the same bytes that only calls memchr for the boundary's
// first byte, restarting after each hit: the least a search for the boundary can
// cost. After the usual table, one line per body gives both rates and their ratio.
//
//   build/bin/formsplit_bench [--benchmark_repetitions=N ...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/formsplitm.h"

namespace {

const std::string kBoundary = "------KitFormBoundary5d41402abc4b2a76";  // the boundary line

std::string Head(const std::string &name) {
  return "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
}

// One part holding 16 MiB of random bytes.
std::string Upload() {
  std::mt19937_64 rng(42);
  std::string data(16u << 20, '\0');
  for (size_t k = 0; k < data.size(); k += 8) {
    const uint64_t v = rng();
    std::memcpy(&data[k], &v, 8);
  }
  return kBoundary + "\r\n" + Head("upload") + data + "\r\n" + kBoundary + "--\r\n";
}

// 10,000 short text fields.
std::string Fields() {
  std::string body = kBoundary + "\r\n";
  for (int k = 0; k < 10000; ++k)
    body += Head("field" + std::to_string(k)) + "value " + std::to_string(k * 7919) + "\r\n" +
            kBoundary + (k == 9999 ? "--\r\n" : "\r\n");
  return body;
}

// One part of about 1 MiB whose data is near-misses of the boundary: a line end
// and two hyphens followed by a wrong character, and, when full is set, also the
// whole boundary with one byte changed (each position in turn).
std::string NearMisses(bool full) {
  std::string data;
  size_t pos = 0;
  while (data.size() < (1u << 20)) {
    data += "\r\n--";
    data += "xyz!"[data.size() % 4];
    if (full) {
      std::string miss = kBoundary;
      miss[pos % miss.size()] ^= 0x20;
      ++pos;
      data += "\r\n" + miss;
    }
  }
  return kBoundary + "\r\n" + Head("misses") + data + "\r\n" + kBoundary + "--\r\n";
}

struct Body {
  const char *name;
  std::string text;
  int parts;
};

void Parse(benchmark::State &state, const Body *body) {
  std::vector<char> work(body->text.size());
  std::vector<CGIPARSEREC> recs(body->parts + 1);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), body->text.data(), work.size());
    state.ResumeTiming();
    const int n = formSplitMultiVars(work.data(), static_cast<int>(work.size()), recs.data(),
                                     static_cast<int>(recs.size()));
    if (n != body->parts) state.SkipWithError("wrong number of parts");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->text.size());
}

void Reference(benchmark::State &state, const Body *body) {
  std::vector<char> work(body->text.size());
  const char first = body->text[0];
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(work.data(), body->text.data(), work.size());
    state.ResumeTiming();
    const char *p = work.data();
    const char *const end = p + work.size();
    size_t hits = 0;
    while ((p = static_cast<const char *>(std::memchr(p, first, end - p))) != nullptr) {
      ++hits;
      if (++p == end) break;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * body->text.size());
}

// The console table, then one line per body: parser rate, reference rate, ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "mean") continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-24s %14s %14s %7s\n", "body", "parser MB/s", "memchr MB/s", "ratio");
    for (const auto &[name, rate] : rates_) {
      if (name.rfind("parse/", 0) != 0) continue;
      const std::string body = name.substr(6);
      const auto ref = rates_.find("reference/" + body);
      if (ref == rates_.end()) continue;
      std::printf("%-24s %14.0f %14.0f %7.2f\n", body.c_str(), rate / 1e6, ref->second / 1e6,
                  rate / ref->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  static const Body bodies[] = {
      {"upload_16MiB", Upload(), 1},
      {"fields_10000", Fields(), 10000},
      {"nearmiss_crlf_1MiB", NearMisses(false), 1},
      {"nearmiss_full_1MiB", NearMisses(true), 1},
  };
  for (const Body &body : bodies) {
    benchmark::RegisterBenchmark((std::string("parse/") + body.name).c_str(), Parse, &body)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("reference/") + body.name).c_str(), Reference, &body)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
