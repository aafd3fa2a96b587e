#pragma once

#include <string>
#include <vector>

namespace zolta {

// What the controller needs of its window, and nothing more: the Qt window provides it, tests substitute it.
// Every call is made on the main thread.
class View {
 public:
  virtual ~View() = default;

  virtual void setMessage(const std::string& text) = 0;
  virtual void setDetail(const std::string& text) = 0;
  virtual void setButtonTitle(const std::string& title) = 0;
  virtual void setButtonEnabled(bool enabled) = 0;
  virtual bool isButtonEnabled() const = 0;
  // The bar's value from 0 to 1; the bar is always determinate.
  virtual void setProgress(double fraction) = 0;
  // Shows the window in front as the key window and activates the application.
  virtual void bringToFront() = 0;
  // A modal alert with a title, an informative text and its buttons in order (the first is the default).
  // No buttons means one default acknowledgement button. Returns the index of the chosen button, or -1 when
  // the alert was dismissed without choosing one.
  virtual int runAlert(const std::string& title, const std::string& text,
                       const std::vector<std::string>& buttons) = 0;
};

}  // namespace zolta
