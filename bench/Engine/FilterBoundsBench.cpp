// What the bounds on filters let through and what they refuse, through the exported core as a
// host calls it.
// - Capture filters, per shape of term joined by "or": the most terms the core accepts (found by
//   bisection at start), libpcap's compile of that filter in this process (with the optimiser, as
//   a capture installs it), and the core's refusal of twice as many terms with `listInterfaces`
//   called right behind it.
// - Display filters, per shape at its bound: the core's validation of the largest accepted one and
//   of the smallest refused one.

#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "Vantler/Engine/NativeNetloomCore.hpp"

namespace {

using namespace vantler;
using Clock = std::chrono::steady_clock;

// One core per process, created on the first call and shared by the bisection and every benchmark.
std::shared_ptr<NativeNetloomCore> sharedCore() {
  static auto core = NativeNetloomCore::create();
  return core;
}

// Turns a callback call into a blocking one. The callback holds a share of the promise, so the
// promise outlives this frame wherever the callback runs; get() waits for the first value and
// blocks for good if the callback never runs.
template <class T, class Call>
T answer(Call call) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  call([promise](T value) { promise->set_value(std::move(value)); });
  return future.get();
}

// Only a disposition of valid counts as accepted.
bool coreAccepts(const std::string& filter) {
  return answer<CaptureFilterValidation>([&](auto done) {
           sharedCore()->validateCaptureFilter(filter, std::move(done));
         }).disposition == CaptureFilterValidation::Disposition::valid;
}

// A count of 3 gives "t0 or t1 or t2"; a count below 1 still gives term(0).
std::string joined(int count, const char* separator, const std::function<std::string(int)>& term) {
  std::string expression = term(0);
  for (int i = 1; i < count; ++i) expression += separator + term(i);
  return expression;
}

std::string address(int i) {
  return "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
}

struct CaptureShape {
  const char* name;
  std::function<std::string(int)> term;
};

const std::vector<CaptureShape>& captureShapes() {
  static const std::vector<CaptureShape> shapes = {
      {"host", [](int i) { return "host " + address(i); }},
      {"tcp_port", [](int i) { return "tcp port " + std::to_string(1000 + i); }},
      {"host_port_pair",
       [](int i) {
         return "(src host " + address(i) + " and dst port " + std::to_string(1 + i) + ")";
       }},
      {"net", [](int i) { return "net 10." + std::to_string(i % 256) + ".0.0/16"; }},
      {"port", [](int i) { return "port " + std::to_string(1 + i); }},
      {"portrange", [](int i) { return "portrange " + std::to_string(1 + i) + "-65535"; }},
  };
  return shapes;
}

// The most terms of a shape that the core accepts, up to 1,024.
int largestAccepted(const CaptureShape& shape) {
  int accepted = 1;
  // 1 is taken as accepted and 1025 as refused without asking the core. The first probe is 513,
  // the loop ends when the bounds are adjacent, and the result is at most 1024.
  int refused = 1025;
  while (refused - accepted > 1) {
    const int middle = (accepted + refused) / 2;
    (coreAccepts(joined(middle, " or ", shape.term)) ? accepted : refused) = middle;
  }
  return accepted;
}

void BM_CaptureFilterCompile(benchmark::State& state, std::string filter, int terms) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  for (auto _ : state) {
    bpf_program program{};
    // Optimisation is on (1) and the netmask is unknown; a compile error ends the benchmark with
    // libpcap's message.
    if (pcap_compile(dead, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
      state.SkipWithError(pcap_geterr(dead));
      break;
    }
    pcap_freecode(&program);
  }
  pcap_close(dead);
  state.counters["terms"] = terms;
}

void BM_CaptureFilterRefusal(benchmark::State& state, std::string filter, int terms) {
  double listedAfter = 0;
  for (auto _ : state) {
    auto core = sharedCore();
    std::promise<void> refused;
    std::promise<Clock::time_point> listed;
    // The iteration's time runs from here to the refusal; listInterfaces is queued straight after
    // the validation, and its answer is timed from the refusal.
    const auto start = Clock::now();
    bool accepted = false;
    core->validateCaptureFilter(filter, [&](CaptureFilterValidation validation) {
      accepted = validation.disposition == CaptureFilterValidation::Disposition::valid;
      refused.set_value();
    });
    core->listInterfaces([&listed](auto) { listed.set_value(Clock::now()); });
    refused.get_future().get();
    const auto refusedAt = Clock::now();
    if (accepted) {
      state.SkipWithError("the core accepted it");
      break;
    }
    listedAfter += std::chrono::duration<double, std::milli>(listed.get_future().get() - refusedAt)
                       .count();
    // Seconds, as UseManualTime needs.
    state.SetIterationTime(std::chrono::duration<double>(refusedAt - start).count());
  }
  state.counters["terms"] = terms;
  // kAvgIterations divides the summed delay by the iterations.
  state.counters["listInterfaces_after_ms"] =
      benchmark::Counter(listedAfter, benchmark::Counter::kAvgIterations);
}

void BM_DisplayFilterValidation(benchmark::State& state, std::string filter, bool accepted) {
  for (auto _ : state) {
    const auto validation = answer<DisplayFilterValidation>([&](auto done) {
      sharedCore()->validateDisplayFilter(filter, std::move(done));
    });
    if ((validation.status == DisplayFilterValidationStatus::valid) != accepted) {
      state.SkipWithError("the validation did not come out as expected");
      break;
    }
  }
  state.counters["bytes"] = static_cast<double>(filter.size());
}

// Appends the separator and term while the text stays within 65,536 bytes: "ip||" grows by 4 bytes
// a step, ending at 65,534 bytes after 16,383 steps.
std::string filled(const std::string& term, const char* separator) {
  std::string expression = term;
  while (expression.size() + std::strlen(separator) + term.size() <= 65536)
    expression += separator + term;
  return expression;
}

// product(2) gives "frame.len*1*1 > 0".
std::string product(int operators) {
  std::string expression = "frame.len";
  for (int i = 0; i < operators; ++i) expression += "*1";
  return expression + " > 0";
}

// The values cycle 0 to 9, so a set of 8192 entries is mostly repeats.
std::string smallSet(int values) {
  return "tcp.port in {" + joined(values, ",", [](int i) { return std::to_string(i % 10); }) + "}";
}

void registerBenchmarks() {
  for (const auto& shape : captureShapes()) {
    // The bisection runs here, before any benchmark, with each probe a full validation through the
    // core.
    const int most = largestAccepted(shape);
    const std::string name = std::string("CaptureFilter/") + shape.name;
    benchmark::RegisterBenchmark((name + "/compile_largest_accepted").c_str(),
                                 BM_CaptureFilterCompile, joined(most, " or ", shape.term), most)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark((name + "/refuse_twice_as_many").c_str(),
                                 BM_CaptureFilterRefusal, joined(2 * most, " or ", shape.term),
                                 2 * most)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3)
        ->UseManualTime();
  }
  const struct {
    const char* name;
    std::string filter;
    bool accepted;
  } displayShapes[] = {
      {"set_8192_values", smallSet(8192), true},
      {"set_8193_values", smallSet(8193), false},
      {"or_64KiB", filled("ip", "||"), true},
      {"and_64KiB", filled("tcp", " and "), true},
      {"addresses_or_64KiB", joined(2400, " or ", [](int i) { return "ip.addr == " + address(i); }),
       true},
      {"arithmetic_512", product(512), true},
      {"arithmetic_513", product(513), false},
      {"arithmetic_512_each_64KiB", joined(60, " or ", [](int) { return product(512); }), true},
      {"bytes_65537", "ip" + std::string(65535, ' '), false},
  };
  for (const auto& shape : displayShapes)
    benchmark::RegisterBenchmark((std::string("DisplayFilter/") + shape.name).c_str(),
                                 BM_DisplayFilterValidation, shape.filter, shape.accepted)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Registration follows Initialize and must come before RunSpecifiedBenchmarks, or the benchmarks
  // would not exist when the run starts.
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
