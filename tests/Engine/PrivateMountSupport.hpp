#pragma once

// A small tmpfs in a mount namespace of a thread of its own, for tests of full and read-only file
// systems (the suite runs as root, so file modes alone do not refuse writes).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace netloom::test {

// Runs `body` on a new thread that has a mount namespace of its own, with a tmpfs mounted on
// `directory` ("size=64k,mode=0700" and the like as `options`) and unmounted after the body (a
// failed unmount is a test failure). The mount vanishes with the thread even if the test dies;
// threads the body starts see it too, no other thread does. Returns why mounting was refused
// (the caller skips), or nothing once the body has run.
std::optional<std::string> withPrivateTmpfs(const std::filesystem::path& directory,
                                            const std::string& options,
                                            const std::function<void()>& body);

// Remounts the tmpfs on `directory` read-only, from a body of withPrivateTmpfs; why it was
// refused, or nothing.
std::optional<std::string> remountReadOnly(const std::filesystem::path& directory);

}  // namespace netloom::test
