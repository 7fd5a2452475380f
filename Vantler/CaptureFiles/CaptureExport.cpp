#include "Vantler/CaptureFiles/CaptureExport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "Platform/FileAccess.hpp"
#include "Platform/UniqueFd.hpp"
#include "Vantler/Model/UUID.hpp"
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

// A pcapng export leaves the destination's attributes as they were; the new file replaces the
// old one, so they move over to it.
void carryOverAttributes(const std::filesystem::path& destination, int temporaryFd) {
  UniqueFd old(::open(destination.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!old) return;
  for (const char* name : {packetTextStylesXattr, packetCommentsXattr}) {
    const ssize_t size = ::fgetxattr(old.get(), name, nullptr, 0);
    if (size < 0) continue;
    std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
    if (::fgetxattr(old.get(), name, value.data(), value.size()) != size) continue;
    if (::fsetxattr(temporaryFd, name, value.data(), value.size(), 0) != 0) {
      logExportWarning(std::string("could not keep the attribute ") + name + " on " + destination.filename().string() + ".");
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
  // new contents, replaced in that file's own folder.
  const auto resolved = netloom::platform::resolveDestinationLinks(destination.path);
  if (!resolved) return std::unexpected(couldNotWrite(name));
  const std::filesystem::path& target = *resolved;
  struct stat existing {};
  const bool destinationExists = ::lstat(target.c_str(), &existing) == 0;
  // Replacing a directory or a device by a capture file is never what the user meant.
  if (destinationExists && !S_ISREG(existing.st_mode)) return std::unexpected(couldNotWrite(name));

  const auto directory = target.parent_path();
  const auto temporary = directory / ("." + target.filename().string() + "." + UUID::random().uuidString() + ".tmp");
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd)
    return std::unexpected(makeNativeBridgeError(
        NativeBridgeErrorKind::writeFailed, "Netloom could not create a temporary export file."));

  const auto fail = [&](CaptureWriteFailure failure) -> std::expected<void, NativeBridgeError> {
    fd.reset();
    ::unlink(temporary.c_str());
    if (auto* bridge = std::get_if<NativeBridgeError>(&failure)) return std::unexpected(*bridge);
    return std::unexpected(couldNotWrite(name));
  };
  const auto systemFailure = [] { return CaptureWriteFailure(std::error_code(errno, std::system_category())); };

  CaptureFileOutput out(fd.get());
  const auto written = format == CaptureFileFormat::pcapng ? PcapNGWriter{exported, secrets}.write(out)
                                                           : writeClassicPCAP(exported, out);
  if (!written) return fail(written.error());
  if (auto flushed = out.flush(); !flushed) return fail(flushed.error());
  if (format == CaptureFileFormat::pcap) {
    storePcapAttributes(exported, name, fd.get());
  } else if (destinationExists) {
    carryOverAttributes(target, fd.get());
  }
  if (::fsync(fd.get()) != 0) return fail(systemFailure());
  if (::close(fd.release()) != 0) return fail(systemFailure());
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(systemFailure());
  UniqueFd directoryFd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directoryFd || ::fsync(directoryFd.get()) != 0) {
    logExportWarning("the folder of " + name + " could not be synced to disk.");
  }
  return {};
}

}  // namespace vantler
