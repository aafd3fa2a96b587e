#pragma once

#include <string>
#include <string_view>

namespace zolta {

// SHA-256 of the file at `path` as 64 lower-case hexadecimal digits. The file is read front to back once, in
// chunks of 4 MiB, so memory stays flat whatever its size. Opening or reading errors are thrown as the
// platform reports them.
std::string digest(const std::string& path);

// SHA-256 of bytes held in memory, in the same hexadecimal form.
std::string sha256Hex(std::string_view bytes);

}  // namespace zolta
