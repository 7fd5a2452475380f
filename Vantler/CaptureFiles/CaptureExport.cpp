#include "Vantler/CaptureFiles/CaptureExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Platform/FileAccess.hpp"
#include "Platform/PrivateFiles.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/CaptureFiles/CaptureFileOutput.hpp"
#include "Vantler/CaptureFiles/PacketMetadataAttributes.hpp"
#include "Vantler/CaptureFiles/PcapFileWriter.hpp"
#include "Vantler/CaptureFiles/PcapNGFileWriter.hpp"

namespace vantler {
namespace {

using netloom::platform::UniqueFd;

void logExportWarning(const std::string& message) {
  std::fprintf(stderr, "[Netloom][Export] WARNING: %s\n", message.c_str());
}

// The file the export replaces keeps what a replace-item keeps: its permission bits, its owner
// where the process may set it, and its extended attributes, apart from the two that a pcap
// export writes or leaves out itself. A new file stays 0600.
void keepReplacedFileMetadata(const netloom::platform::UserPath& destination,
                              const struct stat& replaced, CaptureFileFormat format,
                              int temporaryFd) {
  if (::fchown(temporaryFd, replaced.st_uid, replaced.st_gid) != 0)
    (void)::fchown(temporaryFd, static_cast<uid_t>(-1), replaced.st_gid);
  // After the owner: changing it clears set-id bits, which a capture file never needs anyway.
  (void)::fchmod(temporaryFd, replaced.st_mode & 0777);

  UniqueFd old = destination.open(O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!old) return;
  const ssize_t listed = ::flistxattr(old.get(), nullptr, 0);
  if (listed <= 0) return;
  std::vector<char> names(static_cast<std::size_t>(listed));
  const ssize_t length = ::flistxattr(old.get(), names.data(), names.size());
  if (length <= 0) return;
  const std::string_view all(names.data(), static_cast<std::size_t>(length));
  for (std::size_t at = 0; at < all.size();) {
    const std::size_t end = std::min(all.find('\0', at), all.size());
    const std::string name(all.substr(at, end - at));
    at = end + 1;
    if (!name.starts_with("user.")) continue;
    if (format == CaptureFileFormat::pcap &&
        (name == packetTextStylesXattr || name == packetCommentsXattr))
      continue;
    const ssize_t size = ::fgetxattr(old.get(), name.c_str(), nullptr, 0);
    if (size < 0) continue;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    if (::fgetxattr(old.get(), name.c_str(), value.data(), value.size()) != size) continue;
    if (::fsetxattr(temporaryFd, name.c_str(), value.data(), value.size(), 0) != 0) {
      logExportWarning("could not keep the attribute " + name + " on " + destination.name + ".");
    }
  }
}

void storePcapAttributes(std::span<const NativePacketRecord> records, const std::string& name, int fd) {
  const bool styled = std::any_of(records.begin(), records.end(), [](const auto& r) { return !r.textStyle.isPlain(); });
  const bool commented = std::any_of(records.begin(), records.end(),
                                     [](const auto& r) { return r.packetComment && !r.packetComment->empty(); });
  // The file is new, so an attribute not written here is absent: nothing to remove.
  if (styled && !writeTextStylesAttribute(records, fd)) {
    logExportWarning("the packet colours of " + name + " could not be stored as an extended attribute.");
  }
  if (commented && !writeCommentsAttribute(records, fd)) {
    logExportWarning("the packet comments of " + name + " could not be stored as an extended attribute.");
  }
}

NativeBridgeError couldNotWrite(const std::string& name) {
  return makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                               "Netloom could not write " + name + ".");
}

NativeBridgeError couldNotCreateTemporaryFile() {
  return makeNativeBridgeError(NativeBridgeErrorKind::writeFailed,
                               "Netloom could not create a temporary export file.");
}

}  // namespace

NativePacketRecord exportRecord(const NativePacketRecord& record, const TextStylesByPacketID& styles,
                                const CommentsByPacketID& comments) {
  NativePacketRecord copy = record;
  if (auto style = styles.find(record.identifier); style != styles.end()) copy.textStyle = style->second;
  if (auto comment = comments.find(record.identifier); comment != comments.end()) copy.packetComment = comment->second;
  copy.remoteCapture = nullptr;
  return copy;
}

std::expected<void, NativeBridgeError> exportCaptureFile(std::span<const NativePacketRecord> records,
                                                         const FileURL& destination, CaptureFileFormat format,
                                                         const TextStylesByPacketID& textStyles,
                                                         const CommentsByPacketID& comments,
                                                         std::span<const NativeDecryptionSecret> secrets) {
  std::vector<NativePacketRecord> exported;
  exported.reserve(records.size());
  for (const auto& record : records) exported.push_back(exportRecord(record, textStyles, comments));

  const std::string name = destination.path.filename().string();
  // The user named the destination: a link keeps naming it, and the file it points to gets the
  // new contents, replaced in that file's own folder. A link another user planted in a shared
  // folder is not followed.
  const auto target = netloom::platform::resolveUserPath(destination.path);
  // A folder that does not exist has no room for the temporary file.
  if (!target && target.error().failure == netloom::platform::FileAccessFailure::notFound)
    return std::unexpected(couldNotCreateTemporaryFile());
  if (!target || target->kernelLink) return std::unexpected(couldNotWrite(name));
  const int folder = target->folder.get();
  struct stat existing {};
  const bool destinationExists =
      ::fstatat(folder, target->name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
  // Replacing a directory or a device by a capture file is never what the user meant.
  if (destinationExists && !S_ISREG(existing.st_mode)) return std::unexpected(couldNotWrite(name));

  auto temporary = netloom::platform::TemporarySibling::create(
      folder, target->name, netloom::platform::UuidLetterCase::upper);
  if (!temporary) return std::unexpected(couldNotCreateTemporaryFile());
  const int fd = temporary->fd();

  CaptureFileOutput out(fd);
  const auto written = format == CaptureFileFormat::pcapng ? PcapNGWriter{exported, secrets}.write(out)
                                                           : writeClassicPCAP(exported, out);
  // The temporary file goes with `temporary` when the export fails.
  const auto fail = [&](const CaptureWriteFailure& failure) -> std::expected<void, NativeBridgeError> {
    if (auto* bridge = std::get_if<NativeBridgeError>(&failure)) return std::unexpected(*bridge);
    return std::unexpected(couldNotWrite(name));
  };
  if (!written) return fail(written.error());
  if (auto flushed = out.flush(); !flushed) return fail(flushed.error());
  if (destinationExists) keepReplacedFileMetadata(*target, existing, format, fd);
  if (format == CaptureFileFormat::pcap) storePcapAttributes(exported, name, fd);
  if (!temporary->moveIntoPlace(netloom::platform::ExistingTarget::replace))
    return std::unexpected(couldNotWrite(name));
  UniqueFd directoryFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd || ::fsync(directoryFd.get()) != 0) {
    logExportWarning("the folder of " + name + " could not be synced to disk.");
  }
  return {};
}

}  // namespace vantler
