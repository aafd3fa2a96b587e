#pragma once

#include <string_view>

namespace zolta {

// Whether two UTF-8 texts are equal under Unicode canonical equivalence (equal once both are in NFC), so that
// "é" written precomposed and decomposed compare equal. Invalid UTF-8 compares byte for byte.
bool canonicallyEquivalent(std::string_view first, std::string_view second);

}  // namespace zolta
