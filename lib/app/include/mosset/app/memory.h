// Memory sizes on the command line and the memory the machine has to spare.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mosset::app {

// A byte count: a whole number with an optional binary suffix K, M, G or T
// (any case, "MiB" and "MB" read the same), such as 512M or 4G.
std::optional<uint64_t> ParseByteSize(std::string_view text);

// A byte count for messages: "5.2 GiB", "300 MiB".
std::string FormatBytes(uint64_t bytes);

// What the kernel says could be allocated now without swapping
// (MemAvailable), or nullopt when that cannot be read.
std::optional<uint64_t> AvailableMemory();

}  // namespace mosset::app
