#pragma once

#include <string>
#include <string_view>

namespace zolta {

// A fresh random (version 4) UUID in its canonical upper-case text, 36 characters.
std::string randomUuid();

// Whether `text` is a UUID in canonical form (8-4-4-4-12 hexadecimal digits joined by "-"), either case.
bool isUuidText(std::string_view text);

}  // namespace zolta
