/*
 * Turns byte counts into the status line and the bar's share, both by floating-point division, so
 * the line keeps one decimal of the percentage.
 */
#include "payload/DownloadProgress.h"

#include <cstdio>

namespace zolta {

std::string downloadProgressText(std::int64_t bytes, std::int64_t total, bool reconnecting) {
  const char* status = reconnecting ? "网络已中断，保留进度并自动重连" : "正在下载";
  double received = static_cast<double>(bytes);
  double expected = static_cast<double>(total);
  char text[256];
  std::snprintf(text, sizeof text, "%s %.1f%% · %.0f / %.0f MB", status, received / expected * 100,
                received / 1'000'000, expected / 1'000'000);
  return text;
}

double downloadProgressValue(std::int64_t bytes, std::int64_t total) {
  // 500 of 1000 bytes give 0.5 * 0.8 = 0.4.
  return static_cast<double>(bytes) / static_cast<double>(total) * 0.8;
}

}  // namespace zolta
