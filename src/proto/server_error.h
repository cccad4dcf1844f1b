// proto/server_error.h
//
// A node's answer when it cannot serve a request: a status code and a
// message become a ServerError, a category with a numbered variant that may
// keep the message. It is the regular outcome of a failed range query, not a
// broken exchange. The mapping from codes and every display text live in one
// table in server_error.cc. A plain value; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace krul::proto {

enum class ServerErrorCategory : std::uint8_t {
  kClient = 0,       // "Client error: {}"
  kCompilation = 1,  // "Compilation error: {}"
  kRuntime = 2,      // "Runtime error: {}"
  kExternal = 3,     // "External error: {}"
  kInternal = 4,     // "Internal error: {}"
  kUnknown = 5,      // "Unknown error: {code} ({message})"
};

class ServerError {
 public:
  // Status 0 is not a failure and never reaches here from a reply; given
  // anyway, it is an unknown code like any other outside the table.
  [[nodiscard]] static ServerError from_status(std::uint32_t status, std::string_view message);

  [[nodiscard]] ServerErrorCategory category() const { return category_; }
  // The variant's number within its category (0 for kUnknown).
  [[nodiscard]] std::uint8_t variant() const { return variant_; }
  // The status code that selects this value; for kUnknown, the code received.
  [[nodiscard]] std::uint32_t status() const { return status_; }
  // The message, when the variant keeps it; empty otherwise.
  [[nodiscard]] const std::string& message() const { return message_; }

  // "External error: Unknown KRUL table: t1", "Unknown error: 4242 (oops)".
  [[nodiscard]] std::string display() const;

  bool operator==(const ServerError&) const = default;

 private:
  ServerError(ServerErrorCategory category, std::uint8_t variant, std::uint32_t status,
              std::string message)
      : category_(category), variant_(variant), status_(status), message_(std::move(message)) {}

  ServerErrorCategory category_;
  std::uint8_t variant_;
  std::uint32_t status_;
  std::string message_;
};

}  // namespace krul::proto
