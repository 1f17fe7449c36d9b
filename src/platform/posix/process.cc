// Placeholder until this step lands; replaced by its implementation.
#include "platform/platform.h"

namespace platform {
struct Child::Impl {};
Child::Child() = default;
Child::~Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Status Child::WriteStdin(std::string_view) { return zorvek::Fail("not available in this build yet"); }
void Child::CloseStdin() {}
Result<std::size_t> Child::ReadStdout(std::span<char>) { return zorvek::Fail("not available in this build yet"); }
Result<std::size_t> Child::ReadStderr(std::span<char>) { return zorvek::Fail("not available in this build yet"); }
Result<int> Child::Wait() { return zorvek::Fail("not available in this build yet"); }
std::expected<Child, SpawnError> SpawnWithPipes(std::string_view, const std::vector<std::string>&) {
  return std::unexpected(SpawnError{SpawnStage::kStart, "not available in this build yet"});
}
}  // namespace platform
