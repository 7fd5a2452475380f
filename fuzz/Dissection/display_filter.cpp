// A display filter that a user typed, through the bridge's validation: the bounds on what is
// costly to compile, then libwireshark's own compiler. Beyond "no crash", every diagnostic must
// point inside the text, an invalid filter must say why, and a text over the byte bound must be
// refused without compiling.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Vantler/Dissection/NetloomWiresharkBridge.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// libwireshark's start (about half a second) happens once a run, in its configuration folder.
struct ConfigurationDirectory {
  std::string path;
  ConfigurationDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "netloom-fuzz-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr);
    path = pattern;
  }
  ~ConfigurationDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

constexpr std::size_t kFilterByteBound = 65536;

}  // namespace

// libwireshark 4.0's compiler leaks the text of one error of its own (an invalid slice range,
// as in "tcp.port[1:-]", 27 bytes each time); nothing of ours allocates under it. Its library
// keeps no frame pointers, so only the slow unwinder finds the compiler on the stack.
extern "C" const char* __lsan_default_suppressions() { return "leak:dfilter_compile_real\n"; }
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ConfigurationDirectory configuration;
  if (size > kFilterByteBound + 16) return 0;
  // The C interface reads up to the first zero byte, as a caller's string would end there.
  const char* text = reinterpret_cast<const char*>(data);
  const std::string expression = size > 0 ? std::string(text, strnlen(text, size)) : std::string();
  NetloomDisplayFilterValidationResult* result =
      NetloomWiresharkValidateDisplayFilter(expression.c_str(), configuration.path.c_str());
  check(result != nullptr);
  check(result->status >= 0 && result->status <= 2);
  check(result->normalizedExpression != nullptr);
  check(std::strlen(result->normalizedExpression) <= expression.size());
  check(result->diagnosticCount == 0 || result->diagnostics != nullptr);
  if (result->status == 1) check(result->diagnosticCount > 0);
  if (expression.size() > kFilterByteBound) check(result->status == 1);
  for (std::size_t i = 0; i < result->diagnosticCount; ++i) {
    const NetloomDisplayFilterDiagnostic& diagnostic = result->diagnostics[i];
    check(diagnostic.message != nullptr && diagnostic.message[0] != '\0');
    check(diagnostic.severity == 0 || diagnostic.severity == 1);
    if (diagnostic.hasRange) {
      check(diagnostic.startOffset <= expression.size());
      check(diagnostic.length <= expression.size() - diagnostic.startOffset);
    }
  }
  NetloomDisplayFilterValidationResultDestroy(result);
  return 0;
}
