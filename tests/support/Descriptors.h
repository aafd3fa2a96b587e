#pragma once

#include <sys/types.h>

namespace zolta::test {

// An inheritable descriptor (no close-on-exec) of /dev/null at exactly `number`, as a careless program leaves
// them for its children; the soft limit on descriptors is raised for a number beyond it. Everything is put
// back when the object goes away. `open()` is false when the hard limit is below `number`.
class InheritableDescriptor {
 public:
  explicit InheritableDescriptor(int number);
  ~InheritableDescriptor();
  InheritableDescriptor(const InheritableDescriptor&) = delete;
  InheritableDescriptor& operator=(const InheritableDescriptor&) = delete;

  bool open() const { return open_; }
  int number() const { return number_; }

 private:
  int number_;
  bool open_ = false;
  unsigned long long softLimit_ = 0;
};

// Whether process `pid` holds descriptor `number` open, from /proc (the process must be ours or we root).
bool holdsDescriptor(pid_t pid, int number);

}  // namespace zolta::test
