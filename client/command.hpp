#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ombrelin::client {

/// One message as the client sends or receives it: the header (only its low
/// 8 bits travel) and the encoded body.
class Command {
public:
  Command(std::int32_t header, std::string body) : header_(header), body_(std::move(body)) {}

  /// The message kind, one of ombrelin::client::header.
  std::int32_t header() const { return header_; }
  /// The encoded fields.
  const std::string& body() const { return body_; }

private:
  std::int32_t header_;
  std::string body_;
};

}  // namespace ombrelin::client
