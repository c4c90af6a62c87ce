// Helpers of the file devices: the reason of the last failed read, and
// system messages in the lower case of fatprobe's own.
#pragma once

#include <mutex>
#include <string>

namespace fatprobe {

// The reason of the last failed read, kept for the message that reports
// it; reads may fail on several threads at once.
class ReadErrorNote {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// "No such file" -> "no such file"; an upper-case word ("NUL") stays.
inline std::string Lowered(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] > 'Z'))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace fatprobe
