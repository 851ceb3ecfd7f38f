// TransferLog: an Env that records every read and write -- the position the
// descriptor was seeked to and the byte count -- so that tests can check
// which bytes reach the file and in which order.  With `only` set, the
// transfers of that one descriptor alone are recorded.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <span>
#include <vector>

#include "common/env.h"

namespace velm::testing {

struct Transfer {
  char kind;  // 'r' or 'w'
  std::int64_t offset;
  std::int64_t count;
  bool operator==(const Transfer&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Transfer& t) {
  return out << t.kind << '@' << t.offset << '+' << t.count;
}

class TransferLog : public EnvWrapper {
 public:
  std::vector<Transfer> transfers;
  int only = -1;  // >= 0: record this descriptor's transfers alone

  std::int64_t Seek(int fd, std::int64_t offset, SeekFrom from) override {
    const std::int64_t at = EnvWrapper::Seek(fd, offset, from);
    position_[fd] = at;
    return at;
  }
  std::int64_t Read(int fd, std::span<std::byte> buf) override {
    return Log('r', fd, EnvWrapper::Read(fd, buf));
  }
  std::int64_t Write(int fd, std::span<const std::byte> buf) override {
    return Log('w', fd, EnvWrapper::Write(fd, buf));
  }

 protected:
  // Where the next transfer of `fd` starts.
  std::int64_t position(int fd) { return position_[fd]; }

 private:
  std::int64_t Log(char kind, int fd, std::int64_t n) {
    if (only < 0 || fd == only) transfers.push_back({kind, position_[fd], n});
    if (n > 0) position_[fd] += n;
    return n;
  }
  std::map<int, std::int64_t> position_;
};

}  // namespace velm::testing
