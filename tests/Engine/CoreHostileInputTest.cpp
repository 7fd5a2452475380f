// The core under hostile input, through its public interface as a host drives it: filters too
// large to compile quickly, links planted in shared folders, and a file of tiny records in a
// process with a limited address space. The process must answer and go on whatever it is given.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "Vantler/Engine/NativeNetloomCore.hpp"
#include "tests/Engine/OfflineDocumentTestSupport.hpp"

namespace netloom::test {
namespace {

using namespace vantler;
using namespace std::chrono_literals;

// The faults took from 13 s to forever (a crash). A sanitized build on a busy machine runs the
// refusal's own work (copies and a scan of a mebibyte) many times slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerBound = 10s;
#else
constexpr auto kAnswerBound = 1s;
#endif

template <class T>
bool answersWithin(Answer<T>& answer, std::chrono::seconds bound) {
  return answer.future.wait_for(bound) == std::future_status::ready;
}

std::shared_ptr<LiveCaptureSessionProviding> liveSessionOnLoopback(NativeNetloomCore& core) {
  Answer<CoreResult<std::shared_ptr<LiveCaptureSessionProviding>>> made;
  core.makeLiveCaptureSession("lo", CaptureOptions::defaults(std::nullopt), made.callback());
  auto session = made.get();
  EXPECT_TRUE(session) << session.error().message;
  return session ? *session : nullptr;
}

// A private folder under the temporary directory, removed at the end.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "netloom-hostile-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CoreHostileInput, OversizedDisplayFiltersAreRefusedEverywhere) {
  std::string mebibyte;
  while (mebibyte.size() < (1u << 20)) mebibyte += "frame.len > 0 or ";
  mebibyte += "frame.len > 0";
  std::string longArithmetic = "frame.len";
  for (int i = 0; i < 3000; ++i) longArithmetic += "*1";
  longArithmetic += " > 0";
  const std::string withNul("frame\0 and this is garbage ((((", 32);
  const struct {
    const char* what;
    std::string expression;
    std::string message;
    DisplayFilterSourceRange range;
  } cases[] = {
      {"1 MiB",
       mebibyte,
       "Display filters are limited to 65536 bytes.",
       {0, static_cast<std::int64_t>(mebibyte.size())}},
      {"3,000 multiplications",
       longArithmetic,
       "Display filters are limited to 512 arithmetic operators in one comparison.",
       {9 + 2 * 512, 1}},
      {"NUL", withNul, "Display filters cannot contain a NUL character.", {5, 1}},
  };

  auto core = NativeNetloomCore::create();
  auto document = loadedDocument(fixtureFile("applayers/http.pcap"));
  auto live = liveSessionOnLoopback(*core);
  ASSERT_TRUE(document && live);
  using Validate = std::function<void(std::string, ValueCompletion<DisplayFilterValidation>)>;
  std::uint64_t generation = 0;
  const struct {
    const char* what;
    Validate validate;
  } targets[] = {
      {"core",
       [&](auto e, auto done) { core->validateDisplayFilter(std::move(e), std::move(done)); }},
      {"document validation",
       [&](auto e, auto done) { document->validateDisplayFilter(std::move(e), std::move(done)); }},
      {"document activation",
       [&](auto e, auto done) {
         document->activateDisplayFilter(std::move(e), ++generation, std::move(done));
       }},
      {"live validation",
       [&](auto e, auto done) { live->validateDisplayFilter(std::move(e), std::move(done)); }},
      {"live activation",
       [&](auto e, auto done) {
         live->activateDisplayFilter(std::move(e), ++generation, std::move(done));
       }},
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target.what);
    Answer<DisplayFilterValidation> warm;  // the first call may start libwireshark
    target.validate("tcp", warm.callback());
    ASSERT_TRUE(warm.get().isApplicable());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Answer<DisplayFilterValidation> answer;
      target.validate(c.expression, answer.callback());
      ASSERT_TRUE(answersWithin(answer, kAnswerBound));
      const auto validation = answer.get();
      EXPECT_EQ(validation.status, DisplayFilterValidationStatus::invalid);
      EXPECT_EQ(validation.diagnostics,
                (std::vector<DisplayFilterDiagnostic>{
                    {DisplayFilterDiagnosticSeverity::error, c.message, c.range}}));
    }
  }
}

// Display filters of the shapes users write, at the bounds: tshark takes each. What costs
// libwireshark time that grows with the square of its length is refused where it starts.
TEST(CoreHostileInput, DisplayFiltersAreRefusedOnlyWhereTheyCost) {
  const auto joined = [](std::size_t count, const char* separator, const auto& term) {
    std::string expression = term(0);
    for (std::size_t i = 1; i < count; ++i) expression += separator + term(i);
    return expression;
  };
  const auto set = [&](std::size_t values) {
    return "tcp.port in {" +
           joined(values, ",", [](std::size_t i) { return std::to_string(i % 10); }) + "}";
  };
  const auto product = [](std::size_t operators) {
    std::string expression = "frame.len";
    for (std::size_t i = 0; i < operators; ++i) expression += "*1";
    return expression + " > 0";
  };
  const auto ipAddress = [](std::size_t i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
  };
  // Filled up to the byte bound with the cheapest terms there are.
  const auto filled = [](const char* term, const char* separator) {
    std::string expression = term;
    while (expression.size() + std::strlen(separator) + std::strlen(term) <= 65536)
      expression += std::string(separator) + term;
    return expression;
  };
  const std::string setBound = "Display filters are limited to 8192 values in one set.";
  const std::string arithmeticBound =
      "Display filters are limited to 512 arithmetic operators in one comparison.";
  const struct {
    const char* what;
    std::string expression;
    std::optional<DisplayFilterDiagnostic> refusal;
  } cases[] = {
      {"a set of 2,500 addresses",
       "ip.addr in {" + joined(2500, ", ", ipAddress) + "}", std::nullopt},
      {"700 ports joined by ||",
       joined(700, " || ", [](std::size_t i) { return "tcp.port == " + std::to_string(i); }),
       std::nullopt},
      {"1,500 addresses joined by or",
       joined(1500, " or ", [&](std::size_t i) { return "ip.addr == " + ipAddress(i); }),
       std::nullopt},
      {"64 KiB joined by ||", filled("ip", "||"), std::nullopt},
      {"64 KiB joined by and", filled("tcp", " and "), std::nullopt},
      {"a set of 8,192 values", set(8192), std::nullopt},
      {"a set of 8,193 values", set(8193),
       DisplayFilterDiagnostic{DisplayFilterDiagnosticSeverity::error, setBound,
                               DisplayFilterSourceRange{static_cast<std::int64_t>(set(8192).size()),
                                                        1}}},
      {"three sets of 8,192 values", joined(3, " or ", [&](std::size_t) { return set(8192); }),
       std::nullopt},
      {"512 multiplications", product(512), std::nullopt},
      {"513 multiplications", product(513),
       DisplayFilterDiagnostic{DisplayFilterDiagnosticSeverity::error, arithmeticBound,
                               DisplayFilterSourceRange{9 + 2 * 512, 1}}},
      {"512 multiplications in each of many comparisons",
       joined(20, " or ", [&](std::size_t) { return product(512); }), std::nullopt},
      {"networks in a set",
       "ip.addr in {" + joined(1000, ",", [&](std::size_t i) { return ipAddress(i) + "/32"; }) +
           "}",
       std::nullopt},
  };

  auto core = NativeNetloomCore::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer<DisplayFilterValidation> answer;
    core->validateDisplayFilter(c.expression, answer.callback());
    const auto validation = answer.get();
    EXPECT_EQ(validation.status, c.refusal ? DisplayFilterValidationStatus::invalid
                                           : DisplayFilterValidationStatus::valid);
    EXPECT_EQ(validation.diagnostics, c.refusal ? std::vector{*c.refusal}
                                                : std::vector<DisplayFilterDiagnostic>{});
  }
}

// Filters of the shapes users write, joined by "or" (with their sizes): tcpdump compiles each
// in a fraction of a second, so the core takes them. Costly ones take libpcap seconds to minutes
// ("port N" cost 26 s and 1.6 GB at 500 terms) and are refused without holding the core's other
// calls up.
std::string joinedTerms(int count, const std::function<std::string(int)>& term) {
  std::string expression = term(0);
  for (int i = 1; i < count; ++i) expression += " or " + term(i);
  return expression;
}

std::string address(int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1";
}

TEST(CoreHostileInput, CaptureFiltersAreRefusedOnlyWhenTheyCost) {
  // The refusal itself costs libpcap half a second of processor time; a busy machine stretches it.
  constexpr auto kRefusalBound = 4s;
  const std::string costly =
      "Invalid libpcap syntax: the capture filter takes libpcap more than half a second to compile.";
  const struct {
    const char* what;
    std::string expression;
    std::optional<std::string> refusal;
  } cases[] = {
      {"40 hosts", joinedTerms(40, [](int i) { return "host " + address(i); }), std::nullopt},
      {"100 tcp ports", joinedTerms(100, [](int i) { return "tcp port " + std::to_string(1000 + i); }),
       std::nullopt},
      {"60 host and port pairs",
       joinedTerms(60,
                   [](int i) {
                     return "(src host " + address(i) + " and dst port " + std::to_string(i + 1) +
                            ")";
                   }),
       std::nullopt},
      {"50 networks",
       joinedTerms(50, [](int i) { return "net 10." + std::to_string(i) + ".0.0/16"; }),
       std::nullopt},
      {"50 ports", joinedTerms(50, [](int i) { return "port " + std::to_string(i + 1); }),
       std::nullopt},
      {"500 ports", joinedTerms(500, [](int i) { return "port " + std::to_string(i + 1); }), costly},
      {"200 port ranges",
       joinedTerms(200, [](int i) { return "portrange " + std::to_string(i + 1) + "-65535"; }),
       costly},
  };

  auto core = NativeNetloomCore::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answer<CaptureFilterValidation> validated;
    core->validateCaptureFilter(c.expression, validated.callback());
    Answer<CoreResult<std::vector<CaptureInterfaceSummary>>> listed;
    core->listInterfaces(listed.callback());
    ASSERT_TRUE(answersWithin(validated, kRefusalBound));
    const auto validation = validated.get();
    EXPECT_EQ(validation.disposition, c.refusal ? CaptureFilterValidation::Disposition::invalid
                                                : CaptureFilterValidation::Disposition::valid);
    EXPECT_EQ(validation.message, c.refusal);
    // Nothing of the compile is left running: the next call answers at once.
    ASSERT_TRUE(answersWithin(listed, kAnswerBound));
    EXPECT_TRUE(listed.get().has_value());
  }

  auto options = CaptureOptions::defaults(std::nullopt);
  options.captureFilterExpression = cases[5].expression;
  Answer<CoreResult<std::shared_ptr<LiveCaptureSessionProviding>>> made;
  core->makeLiveCaptureSession("lo", options, made.callback());
  ASSERT_TRUE(answersWithin(made, kRefusalBound));
  const auto session = made.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, NetloomCoreError::Code::invalidCaptureFilter);
  EXPECT_EQ(session.error().message, costly);
}

// A link another user planted in a sticky, world-writable folder leads neither an open nor a save
// nor an export to the file it names; the caller's own link does. Needs root to give a link
// another owner.
TEST(CoreHostileInput, LinksPlantedInASharedFolderAreNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link another owner";
  Folder folder;
  const auto shared = folder.path / "shared";
  std::filesystem::create_directories(shared);
  std::filesystem::create_directories(folder.path / "victim");
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const auto victim = folder.path / "victim" / "config.pcap";
  std::filesystem::copy_file(fixtureFile("applayers/http.pcap"), victim);
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string victimBytes = fileText(victim);
  const auto link = [&](const char* name, const std::filesystem::path& target, uid_t owner) {
    std::filesystem::create_symlink(target, shared / name);
    EXPECT_EQ(::lchown((shared / name).c_str(), owner, owner), 0);
    return *FileURL::fromPath(shared / name);
  };
  const FileURL planted = link("planted.pcap", victim, 65534);
  const FileURL plantedNew = link("planted-new.pcap", folder.path / "victim" / "made.pcap", 65534);
  const FileURL ownOpen = link("own-open.pcap", victim, 0);
  const FileURL ownSave = link("own-save.pcap", folder.path / "saved.pcap", 0);
  const FileURL ownExport = link("own-export.pcapng", folder.path / "exported.pcapng", 0);

  auto core = NativeNetloomCore::create();
  const auto open = [&](const FileURL& url) {
    Answer<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>> opened;
    core->openOfflineCaptureDocument(url, opened.callback());
    return opened.get();
  };
  auto document = loadedDocument(fixtureFile("applayers/http.pcap"));
  ASSERT_TRUE(document);
  const auto saveAs = [&](const FileURL& url) {
    Answer<CoreResult<void>> saved;
    document->save(url, CaptureFileFormat::pcap, saved.callback());
    return saved.get();
  };
  const auto exportTo = [&](const FileURL& url) {
    Answer<CoreResult<void>> exported;
    document->exportPackets({1, 2}, url, CaptureFileFormat::pcapng, exported.callback());
    return exported.get();
  };

  const auto refusedOpen = open(planted);
  ASSERT_FALSE(refusedOpen);
  EXPECT_EQ(refusedOpen.error().code, NetloomCoreError::Code::offlineFileOpenFailed);
  EXPECT_EQ(refusedOpen.error().message, "Netloom could not read planted.pcap.");
  for (const FileURL& url : {planted, plantedNew}) {
    const std::string name = url.path.filename().string();
    SCOPED_TRACE(name);
    const auto refusedSave = saveAs(url);
    ASSERT_FALSE(refusedSave);
    EXPECT_EQ(refusedSave.error().message, "Netloom could not write " + name + ".");
    const auto refusedExport = exportTo(url);
    ASSERT_FALSE(refusedExport);
    EXPECT_EQ(refusedExport.error().message, "Netloom could not write " + name + ".");
  }
  EXPECT_EQ(fileText(victim), victimBytes);
  struct stat info {};
  ASSERT_EQ(::stat(victim.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "victim" / "made.pcap"));

  EXPECT_TRUE(open(ownOpen).has_value());
  EXPECT_TRUE(exportTo(ownExport).has_value());
  EXPECT_TRUE(saveAs(ownSave).has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.path / "saved.pcap"));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder.path / "exported.pcapng"));
  EXPECT_TRUE(std::filesystem::is_symlink(shared / "own-save.pcap"));
}

constexpr const char* kTinyRecordsFile = "NETLOOM_TINY_RECORDS_FILE";

// Run by the test below in a child process with a limited address space: opens and loads the
// file it is given through a core, and reports how the load ended.
TEST(CoreHostileInput, LoadsTheFileItIsGiven) {
  const char* path = std::getenv(kTinyRecordsFile);
  if (path == nullptr) GTEST_SKIP() << "run by TinyRecordsNeverEndTheProcess";
  auto core = NativeNetloomCore::create();
  Answer<CoreResult<std::shared_ptr<OfflineCaptureDocumentProviding>>> opened;
  core->openOfflineCaptureDocument(*FileURL::fromPath(path), opened.callback());
  auto document = opened.get();
  if (!document) {
    std::printf("outcome: open failed: %s\n", document.error().message.c_str());
    return;
  }
  Answer<CoreResult<PacketSummaryArray>> loaded;
  (*document)->open(loaded.callback());
  const auto rows = loaded.get();
  const auto progress = (*document)->loadProgress();
  if (rows)
    std::printf("outcome: loaded %zu rows, partial %d: %s\n", rows->size(),
                progress.isPartialResult, progress.message.c_str());
  else
    std::printf("outcome: load failed: %s\n", rows.error().message.c_str());
  // The process goes on: the core still answers.
  Answer<DisplayFilterValidation> validated;
  core->validateDisplayFilter("tcp", validated.callback());
  EXPECT_TRUE(validated.get().isApplicable());
}

// A pcap header and 320 MB of zeros: 20 million empty records. Under a 4 GiB address space the
// open or the load fails cleanly, or the document holds part of the file, and the process goes
// on; before, std::bad_alloc escaped the load and ended the process.
TEST(CoreHostileInput, TinyRecordsNeverEndTheProcess) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
  Folder folder;
  const auto file = folder.path / "zeros.pcap";
  {
    const std::uint32_t header[6] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(header), sizeof header);
  }
  std::filesystem::resize_file(file, 24 + 320'000'000);  // sparse: zeros that cost no disk
  const auto run = runTestInFreshProcess("CoreHostileInput.LoadsTheFileItIsGiven",
                                         kTinyRecordsFile, file.string(), 4ull << 30);
  const std::string& output = run.output;
  ASSERT_TRUE(WIFEXITED(run.status)) << "the child died of signal " << WTERMSIG(run.status)
                                     << "\n" << output;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << output;
  const auto outcome = output.find("outcome: ");
  ASSERT_NE(outcome, std::string::npos) << output;
  const std::string line = output.substr(outcome, output.find('\n', outcome) - outcome);
  const bool cleanFailure = line.find("ran out of memory") != std::string::npos;
  const bool partial = line.find("partial 1") != std::string::npos;
  EXPECT_TRUE(cleanFailure || partial) << line;
  std::printf("%s\n", line.c_str());
}

}  // namespace
}  // namespace netloom::test
