#pragma once

// Why a video encoder could not be made or gave no picture. Statuses are the video layer's
// (libavcodec's negative error numbers).

#include <cstdint>
#include <exception>
#include <string>

namespace server {

class VideoEncoderError : public std::exception {
 public:
  enum class Case { cannotCreate, encodeFailed, noOutput };

  static VideoEncoderError cannotCreate(std::int32_t status) { return {Case::cannotCreate, status}; }
  static VideoEncoderError encodeFailed(std::int32_t status) { return {Case::encodeFailed, status}; }
  // The encoder produced nothing for this picture; the next one may work.
  static VideoEncoderError noOutput() { return {Case::noOutput, 0}; }

  Case kind() const { return case_; }
  std::int32_t status() const { return status_; }
  // The case with its status, "cannotCreate(-19)", or "noOutput".
  const char* what() const noexcept override { return text_.c_str(); }

  friend bool operator==(const VideoEncoderError& a, const VideoEncoderError& b) {
    return a.case_ == b.case_ && a.status_ == b.status_;
  }

 private:
  VideoEncoderError(Case kind, std::int32_t status);
  Case case_;
  std::int32_t status_;
  std::string text_;
};

}  // namespace server
