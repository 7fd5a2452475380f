/*
 * Checks reading of the handshake file that gives the bridge its port and token. The table expects
 * loadHandshake(path) to accept a regular, non-link file with no group or other permission bits,
 * at most 4096 bytes, holding a JSON object with an integer port from 1 to 65535 and a string
 * token of at least 32 bytes; extra keys are allowed. Missing or unusable content gives
 * appUnavailable, while link, file type, size or mode problems give invalidHandshake with the
 * unsafe-permissions message. Without a path, the location comes from NETLOOM_MCP_HANDSHAKE_FILE
 * when non-empty, otherwise from HOME.
 */
#include "netloom-mcp/NetloomMCPHandshake.hpp"
#include "tests/netloom-mcp/TestDirectory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace netloom::mcp {
namespace {

namespace fs = std::filesystem;

// Exactly 32 bytes, the smallest token length the table accepts.
const std::string kToken32(32, 't');

// The temporary stream is flushed and closed at the end of its statement, so chmod then sets the
// exact mode whatever the creation mask was.
void writeFile(const fs::path& path, const std::string& content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// port is pasted in as raw JSON text, which lets cases write strings, booleans, fractions or
// out-of-range numbers; token is quoted but not escaped.
std::string handshakeJSON(const std::string& port, const std::string& token) {
  return "{\"port\":" + port + ",\"token\":\"" + token + "\"}";
}

// Valid JSON padded with spaces to exactly `size` bytes.
std::string paddedTo(std::size_t size) {
  // Trailing spaces keep the JSON valid; size must be at least the unpadded length, which the 4096
  // and 4097 cases meet.
  std::string text = handshakeJSON("8080", kToken32);
  text += std::string(size - text.size(), ' ');
  return text;
}

class HandshakeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the directory exists before dir_ and path_ are
  // taken from it.
  testing::TestDirectory directory_{"netloom-handshake"};
  fs::path dir_ = directory_.path();
  fs::path path_ = dir_ / "mcp-handshake.json";
};

enum class Outcome { accepted, appUnavailable, unsafe };

struct Case {
  const char* name;
  std::function<void(const fs::path&)> make;
  Outcome outcome;
};

TEST_F(HandshakeTest, Table) {
  // Lambdas that place files beside the handshake capture this by reference; it lives until the
  // loop below ends.
  const fs::path& dir = dir_;
  const std::vector<Case> cases = {
      {"mode 0600", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0600); }, Outcome::accepted},
      {"mode 0700", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0700); }, Outcome::accepted},
      {"mode 0400", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0400); }, Outcome::accepted},
      {"mode 0640", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0640); }, Outcome::unsafe},
      {"mode 0604", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0604); }, Outcome::unsafe},
      {"mode 0610", [](auto& p) { writeFile(p, handshakeJSON("8080", kToken32), 0610); }, Outcome::unsafe},
      {"missing", [](auto&) {}, Outcome::appUnavailable},
      {"symbolic link to a valid file",
       [&dir](auto& p) {
         // The link target is itself valid, so the refusal must come from the link.
         writeFile(dir / "real.json", handshakeJSON("8080", kToken32));
         fs::create_symlink(dir / "real.json", p);
       },
       Outcome::unsafe},
      {"dangling symbolic link", [&dir](auto& p) { fs::create_symlink(dir / "none", p); }, Outcome::unsafe},
      {"FIFO", [](auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Outcome::unsafe},
      {"directory", [](auto& p) { fs::create_directory(p); ::chmod(p.c_str(), 0700); }, Outcome::unsafe},
      {"4096 bytes", [](auto& p) { writeFile(p, paddedTo(4096)); }, Outcome::accepted},
      {"4097 bytes", [](auto& p) { writeFile(p, paddedTo(4097)); }, Outcome::unsafe},
      {"empty file", [](auto& p) { writeFile(p, ""); }, Outcome::appUnavailable},
      {"not JSON", [](auto& p) { writeFile(p, "port=1"); }, Outcome::appUnavailable},
      {"JSON array", [](auto& p) { writeFile(p, "[1]"); }, Outcome::appUnavailable},
      {"port 0", [](auto& p) { writeFile(p, handshakeJSON("0", kToken32)); }, Outcome::appUnavailable},
      {"port 1", [](auto& p) { writeFile(p, handshakeJSON("1", kToken32)); }, Outcome::accepted},
      {"port 65535", [](auto& p) { writeFile(p, handshakeJSON("65535", kToken32)); }, Outcome::accepted},
      {"port 65536", [](auto& p) { writeFile(p, handshakeJSON("65536", kToken32)); }, Outcome::appUnavailable},
      {"port -1", [](auto& p) { writeFile(p, handshakeJSON("-1", kToken32)); }, Outcome::appUnavailable},
      {"port \"80\"", [](auto& p) { writeFile(p, handshakeJSON("\"80\"", kToken32)); }, Outcome::appUnavailable},
      {"port 80.5", [](auto& p) { writeFile(p, handshakeJSON("80.5", kToken32)); }, Outcome::appUnavailable},
      {"port true", [](auto& p) { writeFile(p, handshakeJSON("true", kToken32)); }, Outcome::appUnavailable},
      {"port beyond 64 bits", [](auto& p) { writeFile(p, handshakeJSON("18446744073709551616", kToken32)); }, Outcome::appUnavailable},
      {"port missing", [](auto& p) { writeFile(p, "{\"token\":\"" + kToken32 + "\"}"); }, Outcome::appUnavailable},
      {"token missing", [](auto& p) { writeFile(p, "{\"port\":80}"); }, Outcome::appUnavailable},
      {"token a number", [](auto& p) { writeFile(p, "{\"port\":80,\"token\":12345678901234567890123456789012}"); }, Outcome::appUnavailable},
      {"token of 31 bytes", [](auto& p) { writeFile(p, handshakeJSON("80", std::string(31, 'a'))); }, Outcome::appUnavailable},
      {"token of 32 bytes", [](auto& p) { writeFile(p, handshakeJSON("80", std::string(32, 'a'))); }, Outcome::accepted},
      {"token of 11 three-byte characters",
       [](auto& p) {
         // Eleven three-byte characters make 33 bytes and pass although only 11 characters long;
         // the next case's ten make 30 bytes and fail, so length is counted in bytes.
         std::string token;
         for (int i = 0; i < 11; ++i) token += "\xE2\x82\xAC";  // €
         writeFile(p, handshakeJSON("80", token));
       },
       Outcome::accepted},
      {"token of 10 three-byte characters",
       [](auto& p) {
         std::string token;
         for (int i = 0; i < 10; ++i) token += "\xE2\x82\xAC";
         writeFile(p, handshakeJSON("80", token));
       },
       Outcome::appUnavailable},
      {"extra keys", [](auto& p) { writeFile(p, "{\"port\":80,\"token\":\"" + kToken32 + "\",\"pid\":7,\"x\":[]}"); }, Outcome::accepted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts clean; remove_all also clears a directory or a link left by the previous
    // case, removing the link rather than its target.
    fs::remove_all(path_);
    fs::remove_all(dir / "real.json");
    c.make(path_);
    const auto loaded = loadHandshake(path_);
    switch (c.outcome) {
      case Outcome::accepted: EXPECT_TRUE(loaded.has_value()); break;
      case Outcome::appUnavailable:
        // ASSERT ends the case before error() would be read from a result that holds none.
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(), NetloomMCPBridgeClientError::appUnavailable());
        break;
      case Outcome::unsafe:
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error(),
                  NetloomMCPBridgeClientError::invalidHandshake(
                      "The Netloom MCP handshake file has unsafe ownership or permissions."));
        break;
    }
  }
}

TEST_F(HandshakeTest, AcceptedFileGivesItsPortAndToken) {
  writeFile(path_, handshakeJSON("65535", kToken32));
  const auto loaded = loadHandshake(path_);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, (NetloomMCPHandshake{65535, kToken32}));
}

TEST_F(HandshakeTest, FileOwnedByAnotherUserIsUnsafe) {
  // Handing a file to another owner needs root, so the case is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  writeFile(path_, handshakeJSON("8080", kToken32));
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  // The lower-level readHandshakeFile must report unsafeMetadata for a file whose owner is not the
  // running user.
  EXPECT_EQ(readHandshakeFile(path_).error(), NetloomMCPHandshakeFileError::unsafeMetadata);
}

// Sets or unsets one environment variable for its scope, and on destruction puts back the earlier
// value, or removes the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(HandshakeTest, LocationFromVariableOrHome) {
  // HOME points at the test directory so the default location lands inside it.
  ScopedEnv home("HOME", dir_.string());
  {
    ScopedEnv unset("NETLOOM_MCP_HANDSHAKE_FILE", std::nullopt);
    EXPECT_EQ(handshakeFileURL(), dir_ / ".local/share/Netloom/mcp-handshake.json");
  }
  {
    // An empty variable counts as unset.
    ScopedEnv empty("NETLOOM_MCP_HANDSHAKE_FILE", "");
    EXPECT_EQ(handshakeFileURL(), dir_ / ".local/share/Netloom/mcp-handshake.json");
  }
  {
    ScopedEnv relative("NETLOOM_MCP_HANDSHAKE_FILE", "~/rel/h.json");
    // The value is used as given, with no ~ expansion.
    EXPECT_EQ(handshakeFileURL(), fs::path("~/rel/h.json"));
  }
  // The variable wins even when the default file exists and is valid.
  fs::create_directories(dir_ / ".local/share/Netloom");
  writeFile(dir_ / ".local/share/Netloom/mcp-handshake.json", handshakeJSON("1111", kToken32));
  writeFile(path_, handshakeJSON("2222", kToken32));
  // With the variable set, loadHandshake() reads path_ (port 2222) rather than the valid default
  // file (port 1111).
  ScopedEnv set("NETLOOM_MCP_HANDSHAKE_FILE", path_.string());
  ASSERT_TRUE(loadHandshake().has_value());
  EXPECT_EQ(loadHandshake()->port, 2222);
  // An empty value falls back to the default file, so port 1111 is read; this guard is destroyed
  // before set, which then restores the value from before the test.
  ScopedEnv empty("NETLOOM_MCP_HANDSHAKE_FILE", "");
  ASSERT_TRUE(loadHandshake().has_value());
  EXPECT_EQ(loadHandshake()->port, 1111);
}

TEST(HandshakeCodingTest, WritesAndReadsTheTwoKeys) {
  const NetloomMCPHandshake handshake{4242, kToken32};
  // Encoding then decoding must give back an equal handshake.
  EXPECT_EQ(decodeHandshake(encodeHandshake(handshake)), handshake);
}

}  // namespace
}  // namespace netloom::mcp
