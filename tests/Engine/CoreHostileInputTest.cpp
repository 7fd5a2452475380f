// The core under hostile input, through its public interface as a host drives it: filters too
// large to compile quickly, links planted in shared folders, and a file of tiny records in a
// process with a limited address space. The process must answer and go on whatever it is given.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  std::string manyTerms = "frame.len";
  for (int i = 0; i < 3000; ++i) manyTerms += "*1";
  manyTerms += " > 0";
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
      {"6,003 tokens",
       manyTerms,
       "Display filters are limited to 4096 fields, values and operators.",
       {0, static_cast<std::int64_t>(manyTerms.size())}},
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

// libpcap's compile of "port 1 or port 2 or ... port 500" took 13 s and 1.6 GB, and the core's
// other calls waited behind it on its queue.
TEST(CoreHostileInput, ACostlyCaptureFilterIsRefusedAndHoldsNothingUp) {
  std::string filter = "port 1";
  for (int i = 2; i <= 500; ++i) filter += " or port " + std::to_string(i);
  const std::string why =
      "Invalid libpcap syntax: the capture filter joins more than 33 terms "
      "with and/or, too many to compile quickly.";
  auto core = NativeNetloomCore::create();
  Answer<CaptureFilterValidation> validated;
  core->validateCaptureFilter(filter, validated.callback());
  Answer<CoreResult<std::vector<CaptureInterfaceSummary>>> listed;
  core->listInterfaces(listed.callback());
  ASSERT_TRUE(answersWithin(listed, kAnswerBound));
  EXPECT_TRUE(listed.get().has_value());
  const auto validation = validated.get();
  EXPECT_EQ(validation.disposition, CaptureFilterValidation::Disposition::invalid);
  EXPECT_EQ(validation.message, why);

  auto options = CaptureOptions::defaults(std::nullopt);
  options.captureFilterExpression = filter;
  Answer<CoreResult<std::shared_ptr<LiveCaptureSessionProviding>>> made;
  core->makeLiveCaptureSession("lo", options, made.callback());
  ASSERT_TRUE(answersWithin(made, kAnswerBound));
  const auto session = made.get();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().code, NetloomCoreError::Code::invalidCaptureFilter);
  EXPECT_EQ(session.error().message, why);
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
  const auto report = folder.path / "child.out";

  const pid_t child = ::fork();
  if (child == 0) {
    const rlimit limit{4ull << 30, 4ull << 30};
    const int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
      ::_exit(120);
    ::setenv(kTinyRecordsFile, file.c_str(), 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=CoreHostileInput.LoadsTheFileItIsGiven",
                          nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(121);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string output = fileText(report);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status) << "\n"
                                 << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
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
