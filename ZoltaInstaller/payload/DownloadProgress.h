#pragma once

#include <cstdint>
#include <string>

namespace zolta {

// The window's download line, e.g. "正在下载 42.3% · 423 / 1000 MB" (decimal megabytes, a middle dot).
std::string downloadProgressText(std::int64_t bytes, std::int64_t total, bool reconnecting);

// The download fills the first 80 % of the job's bar.
double downloadProgressValue(std::int64_t bytes, std::int64_t total);

}  // namespace zolta
