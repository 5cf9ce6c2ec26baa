#pragma once

// Reads and writes that see a transfer through: a call cut short by a signal or by a full pipe
// goes on where it stopped. Failures are SysError("write"/"read", name, errno).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace files {

// All of `data`, at the descriptor's position.
base::Result<void> WriteAll(int fd, std::string_view data, std::string_view name = {});

// All of `data` at `offset`, leaving the position alone (a file shared by readers).
base::Result<void> PWriteAll(int fd, std::string_view data, std::uint64_t offset,
                             std::string_view name = {});

// One read of up to out.size() bytes, repeated when a signal interrupts it; 0 at the end.
base::Result<std::size_t> Read(int fd, std::span<char> out, std::string_view name = {});
base::Result<std::size_t> PRead(int fd, std::span<char> out, std::uint64_t offset,
                                std::string_view name = {});

// Everything from the descriptor's position to its end.
base::Result<std::string> ReadAll(int fd, std::string_view name = {});

// The whole file: SysError "open <path>" or "read <path>".
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace files
