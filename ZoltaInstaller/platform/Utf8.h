#pragma once

#include <string>
#include <string_view>

namespace zolta {

// Whether `bytes` are well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// `bytes` decoded as UTF-8 with every ill-formed sequence replaced by U+FFFD, written back as UTF-8.
std::string replacingInvalidUtf8(std::string_view bytes);

}  // namespace zolta
