#include "tests/Engine/EpanSessionCountSupport.hpp"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// The test binary's own epan_new stands in front of libwireshark's: the framework's library
// takes its unresolved epan_new from the executable first. It counts the call and hands on to
// libwireshark's.
extern "C" {
struct epan_session;
struct packet_provider_data;
struct packet_provider_funcs;
epan_session* epan_new(packet_provider_data* provider, const packet_provider_funcs* functions);
}

namespace {

std::atomic<std::size_t> made{0};

}  // namespace

extern "C" epan_session* epan_new(packet_provider_data* provider,
                                  const packet_provider_funcs* functions) {
  using EpanNew = epan_session* (*)(packet_provider_data*, const packet_provider_funcs*);
  static const auto next = reinterpret_cast<EpanNew>(dlsym(RTLD_NEXT, "epan_new"));
  if (next == nullptr) {
    std::fputs("libwireshark's epan_new was not found\n", stderr);
    std::abort();
  }
  made.fetch_add(1);
  return next(provider, functions);
}

namespace netloom::test {

std::size_t epanSessionsMade() { return made.load(); }

}  // namespace netloom::test
