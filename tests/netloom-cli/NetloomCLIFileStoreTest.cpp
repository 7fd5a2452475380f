/*
 * Tests the store that keeps request and response JSON files under a root with Requests and
 * Responses subdirectories, covering directory and file modes, ownership, links, FIFOs, size
 * limits, identifier checks and the sweep of stale files. SetUp makes a fresh directory under /tmp
 * for each test and TearDown deletes it, so every test starts with no store root at all. store()
 * builds a new store object over the same root on each call, so anything one call leaves for the
 * next is on disk. The helpers write files with exact modes, read modes without following links,
 * list entries in sorted order and set timestamps, so each test can shape the disk precisely
 * before calling the store. The ownership checks need root and skip otherwise.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "netloom-cli/Transport/NetloomCLIFileStore.hpp"

namespace fs = std::filesystem;
using namespace netloom::cli;

namespace {

// Lowercase form of the default request ID; the store's files are expected under this lowercase
// text plus ".json".
constexpr const char* id = "0f8fad5b-d9cb-469f-a165-70867728950e";

class NetloomCLIFileStoreTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the Xs in place, so it needs the writable buffer of a string, and base_ is
  // only set once the call has succeeded.
  void SetUp() override {
    std::string pattern = "/tmp/nls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
  }
  // remove_all deletes symlinks themselves rather than what they point to, so links made by the
  // tests leave no mess outside base_.
  void TearDown() override { fs::remove_all(base_); }

  // The store root lies one level below base_ and does not exist yet, so tests see whether the
  // store creates it.
  fs::path root() const { return base_ / "CLI"; }
  NetloomCLIFileStore store() const { return NetloomCLIFileStore(root()); }

  // The encoded size grows by exactly one byte per filler character, which lets the size test hit
  // the limit exactly; created and expiry times are 30 seconds apart.
  static NetloomCLIRequest request(std::string requestID = id, std::string filler = {}) {
    return {1, std::move(requestID), NetloomCLICommand::captureStart,
            {{"interface_id", NetloomCLIValue::string(std::move(filler))}}, {1700000000}, {1700000030}};
  }

  // The ofstream is a temporary that is closed at the end of its statement, and chmod then sets
  // the exact mode whatever the umask is.
  static void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // A well-formed response text whose request_id and schema_version can be changed so that each
  // case breaks just one field.
  static std::string response(const std::string& requestID = id, int schema = 1) {
    return R"({"schema_version":)" + std::to_string(schema) + R"(,"request_id":")" + requestID +
           R"(","ok":true,"command":"capture.start","data":{"x":1}})";
  }

  // lstat reports a link's own mode, not its target's; the 07777 mask drops the file-type bits and
  // keeps permission, setuid, setgid and sticky bits.
  static mode_t modeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  static std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) found.push_back(entry.path().filename());
    std::sort(found.begin(), found.end());
    return found;
  }

  // Sets access and modification times to the same whole second; AT_SYMLINK_NOFOLLOW changes a
  // symlink's own time, which the sweep test relies on for oldlink.json.
  static void setModified(const fs::path& path, double seconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  fs::path base_;
};

// With umask 022 new directories would default to 0755 and files to 0644, so seeing 0700 and 0600
// shows that the store sets these modes itself.
TEST_F(NetloomCLIFileStoreTest, WritesAPrivateRequestInPrivateDirectories) {
  ::umask(022);
  // The ID is written in upper case, yet the file must appear only under the lowercase name, while
  // the decoded request keeps the upper-case ID.
  ASSERT_TRUE(store().writeRequest(request("0F8FAD5B-D9CB-469F-A165-70867728950E")));
  for (const auto& dir : {root(), root() / "Requests", root() / "Responses"}) {
    EXPECT_EQ(modeOf(dir), 0700u) << dir;
  }
  const auto file = root() / "Requests" / (std::string(id) + ".json");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(names(root() / "Requests"), std::vector<std::string>{std::string(id) + ".json"});
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto back = decodeNetloomCLIRequest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->requestID, "0F8FAD5B-D9CB-469F-A165-70867728950E");
}

// A second write with the same ID fails as unavailable, leaves no extra entry such as a temporary
// file, and the first content stays readable under a 1 MiB cap.
TEST_F(NetloomCLIFileStoreTest, NeverReplacesAnExistingRequestAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(store().writeRequest(request(id, "first")));
  auto second = store().writeRequest(request(id, "second"));
  ASSERT_FALSE(second);
  EXPECT_EQ(std::get<NetloomCLIFileStoreError>(second.error()), NetloomCLIFileStoreError::unavailable);
  EXPECT_EQ(names(root() / "Requests"), std::vector<std::string>{std::string(id) + ".json"});
  auto file = NetloomCLIFileStore::readSecureFile(root() / "Requests" / (std::string(id) + ".json"), 1 << 20);
  ASSERT_TRUE(file);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(file->data()), file->size()).find("first"), std::string::npos);
}

// A Requests link to another directory is refused as unsafe and nothing lands in the target; then
// a root owned by someone else is refused too.
TEST_F(NetloomCLIFileStoreTest, RefusesStoreDirectoriesThatAreLinksOrNotOurs) {
  fs::create_directories(base_ / "elsewhere");
  fs::create_directories(root());
  fs::create_directory_symlink(base_ / "elsewhere", root() / "Requests");
  auto linked = store().writeRequest(request());
  ASSERT_FALSE(linked);
  EXPECT_EQ(std::get<NetloomCLIFileStoreError>(linked.error()), NetloomCLIFileStoreError::unsafeFile);
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));

  fs::remove(root() / "Requests");
  // The link half of the test has already run by the time this skips.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_EQ(::chown(root().c_str(), 65534, 65534), 0);
  auto foreign = store().writeRequest(request());
  ASSERT_FALSE(foreign);
  EXPECT_EQ(std::get<NetloomCLIFileStoreError>(foreign.error()), NetloomCLIFileStoreError::unsafeFile);
}

// overhead is the encoded size with an empty filler, so a filler of limit minus overhead gives
// exactly the limit: with a limit of 1000 and an overhead of 200, 800 characters give 1000 bytes
// and are accepted, and 801 are not.
TEST_F(NetloomCLIFileStoreTest, WritesARequestOfExactlyTheLimitAndNotOneByteMore) {
  const std::size_t overhead = encodeNetloomCLIRequest(request()).size();
  const std::string filler(NetloomCLIFileStore::largestRequestFile - overhead, 'x');
  ASSERT_EQ(encodeNetloomCLIRequest(request(id, filler)).size(), NetloomCLIFileStore::largestRequestFile);
  EXPECT_TRUE(store().writeRequest(request(id, filler)));
  const char* other = "11111111-2222-4333-8444-555555555555";
  // A different ID makes sure the refusal comes from size and not from a duplicate.
  auto tooLarge = store().writeRequest(request(other, filler + "x"));
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(std::get<NetloomCLIFileStoreError>(tooLarge.error()), NetloomCLIFileStoreError::fileTooLarge);
  EXPECT_EQ(names(root() / "Requests").size(), 1u);
}

// Empty text, a non-UUID, path climbing, a trailing slash, missing hyphens, a non-hex letter and a
// backslash must all be refused by write and read alike.
TEST_F(NetloomCLIFileStoreTest, RefusesIdentifiersThatAreNotUUIDs) {
  for (const char* bad : {"", "not-a-uuid", "../../0f8fad5b-d9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950e/", "0f8fad5bd9cb469fa16570867728950e",
                          "0f8fad5b-d9cb-469f-a165-70867728950g", "0f8fad5b\\d9cb-469f-a165-70867728950e"}) {
    auto written = store().writeRequest(request(bad));
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(std::get<NetloomCLIFileStoreError>(written.error()), NetloomCLIFileStoreError::invalidIdentifier);
    EXPECT_EQ(store().readResponse(bad).error(), NetloomCLIFileStoreError::invalidIdentifier) << bad;
    store().removeRequest(bad);  // ignored
  }
}

TEST_F(NetloomCLIFileStoreTest, ReadsOnlyPrivateRegularResponsesOfTheRightRequest) {
  const auto file = root() / "Responses" / (std::string(id) + ".json");
  // The Responses directory does not exist yet, and reading reports unavailable rather than an
  // unsafe file.
  EXPECT_EQ(store().readResponse(id).error(), NetloomCLIFileStoreError::unavailable);  // never created

  struct Case {
    mode_t mode;
    std::string text;
    std::optional<NetloomCLIFileStoreError> error;
  };
  // Owner-only modes pass; any group or other bit makes the file unsafe; empty, truncated, schema
  // 2, another ID and an upper-case ID are bad payloads.
  const Case cases[] = {
      {0600, response(), std::nullopt},
      {0400, response(), std::nullopt},
      {0640, response(), NetloomCLIFileStoreError::unsafeFile},
      {0604, response(), NetloomCLIFileStoreError::unsafeFile},
      {0660, response(), NetloomCLIFileStoreError::unsafeFile},
      {0600, "", NetloomCLIFileStoreError::invalidPayload},
      {0600, "{", NetloomCLIFileStoreError::invalidPayload},
      {0600, response(id, 2), NetloomCLIFileStoreError::invalidPayload},
      {0600, response("11111111-2222-4333-8444-555555555555"), NetloomCLIFileStoreError::invalidPayload},
      {0600, response("0F8FAD5B-D9CB-469F-A165-70867728950E"), NetloomCLIFileStoreError::invalidPayload},
  };
  for (const auto& c : cases) {
    // Deleting first lets writeFile recreate the file even after the read-only 0400 case.
    fs::remove(file);
    writeFile(file, c.text, c.mode);
    auto read = store().readResponse(id);
    if (c.error) {
      // std::oct prints the mode in octal, as the cases write it.
      ASSERT_FALSE(read) << c.text << " " << std::oct << c.mode;
      EXPECT_EQ(read.error(), *c.error) << c.text << " " << std::oct << c.mode;
    } else {
      ASSERT_TRUE(read) << c.text << " " << std::oct << c.mode;
      EXPECT_EQ(read->data->at("x"), NetloomCLIValue::integer(1));
    }
  }
}

// The file name ignores the case of the ID, but the request_id inside must match the requested ID
// byte for byte.
TEST_F(NetloomCLIFileStoreTest, ComparesTheResponseIdExactly) {
  const char* upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  writeFile(root() / "Responses" / (std::string(id) + ".json"), response(id), 0600);
  EXPECT_EQ(store().readResponse(upper).error(), NetloomCLIFileStoreError::invalidPayload);
  fs::remove(root() / "Responses" / (std::string(id) + ".json"));
  writeFile(root() / "Responses" / (std::string(id) + ".json"), response(upper), 0600);
  EXPECT_TRUE(store().readResponse(upper));
}

TEST_F(NetloomCLIFileStoreTest, RefusesLinksFIFOsAndOtherOwners) {
  const auto responses = root() / "Responses";
  const auto file = responses / (std::string(id) + ".json");
  writeFile(responses / "real.json", response(), 0600);
  // The link points to a valid private response, so only the link itself can cause the refusal.
  fs::create_symlink(responses / "real.json", file);
  EXPECT_EQ(store().readResponse(id).error(), NetloomCLIFileStoreError::unsafeFile);
  fs::remove(file);

  // Opening a FIFO for reading waits for a writer, so the store must refuse it without blocking.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(store().readResponse(id).error(), NetloomCLIFileStoreError::unsafeFile);  // and does not hang
  fs::remove(file);

  writeFile(file, response(), 0600);
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_EQ(store().readResponse(id).error(), NetloomCLIFileStoreError::unsafeFile);
}

TEST_F(NetloomCLIFileStoreTest, ReadsAResponseOfExactlyTheLimitAndNotOneByteMore) {
  const auto file = root() / "Responses" / (std::string(id) + ".json");
  std::string text = response();
  // Trailing spaces are valid JSON whitespace, so the padded text still parses and only its size
  // decides the outcome.
  text.resize(NetloomCLIFileStore::largestResponseFile, ' ');
  writeFile(file, text, 0600);
  EXPECT_TRUE(store().readResponse(id));
  fs::remove(file);
  text.push_back(' ');
  writeFile(file, text, 0600);
  EXPECT_EQ(store().readResponse(id).error(), NetloomCLIFileStoreError::fileTooLarge);
}

// old.json, the temporary file, olddir with its contents and the link are all 86,401 seconds old
// and must go; young.json at 86,399 stays, and the link's target is untouched.
TEST_F(NetloomCLIFileStoreTest, RemovesEntriesOlderThanADayWithoutFollowingLinks) {
  const double now = 1'800'000'000;
  const auto requests = root() / "Requests";
  const auto responses = root() / "Responses";
  writeFile(requests / "old.json", "x", 0600);
  writeFile(requests / "young.json", "x", 0600);
  writeFile(requests / ".old.json.tmp", "x", 0600);
  writeFile(requests / "olddir" / "inner", "x", 0600);
  writeFile(base_ / "target", "x", 0600);
  fs::create_directories(responses);
  fs::create_symlink(base_ / "target", responses / "oldlink.json");
  setModified(requests / "old.json", now - 86'401);
  setModified(requests / "young.json", now - 86'399);
  setModified(requests / ".old.json.tmp", now - 86'401);
  setModified(requests / "olddir" / "inner", now - 86'401);
  // The directory's time is set after its content was written, because creating inner would
  // otherwise have updated it.
  setModified(requests / "olddir", now - 86'401);
  setModified(base_ / "target", now - 86'401);
  setModified(responses / "oldlink.json", now - 86'401);

  store().removeStaleFiles({now});
  EXPECT_EQ(names(requests), std::vector<std::string>{"young.json"});
  EXPECT_TRUE(names(responses).empty());
  EXPECT_TRUE(fs::exists(base_ / "target"));

  // At exactly 86,400 seconds the file stays, so only entries strictly older than a day are
  // removed.
  setModified(requests / "young.json", now - 86'400);  // exactly at the cutoff: kept
  store().removeStaleFiles({now});
  EXPECT_EQ(names(requests), std::vector<std::string>{"young.json"});
}

// An old file reached only through a linked Requests directory must survive the sweep.
TEST_F(NetloomCLIFileStoreTest, SweepsNothingThroughALinkedStoreDirectory) {
  const double now = 1'800'000'000;
  writeFile(base_ / "elsewhere" / "old.json", "x", 0600);
  setModified(base_ / "elsewhere" / "old.json", now - 100'000);
  fs::create_directories(root());
  fs::create_directory_symlink(base_ / "elsewhere", root() / "Requests");
  store().removeStaleFiles({now});
  EXPECT_TRUE(fs::exists(base_ / "elsewhere" / "old.json"));

  // A missing directory is no error either.
  fs::remove(root() / "Requests");
  // Only needs to return without failing, because the test makes no check here.
  store().removeStaleFiles({now});
}

}  // namespace
