#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"

namespace tamo::ws {

// The kind of a hub message ("process_output", "subscribe", ...).
using MessageType = std::string;

inline constexpr std::string_view kProcessOutput = "process_output";
inline constexpr std::string_view kProcessStatus = "process_status";
inline constexpr std::string_view kEvent = "event";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kSubscribe = "subscribe";
inline constexpr std::string_view kUnsubscribe = "unsubscribe";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";

// The wire record of every hub message.
struct Message {
  MessageType Type;
  std::string Channel;              // omitted from the JSON when empty
  std::string ProcessID;            // "processId"; omitted when empty
  std::optional<json::Value> Data;  // omitted when absent (an empty string is written)
  WallTime Timestamp{};             // local-zone RFC 3339 with up to nine fraction digits
};

// Encoded message bytes, shared by every recipient of one publish.
using Bytes = std::shared_ptr<const std::string>;

// Encodes `m` as one JSON object (keys type, channel, processId, data, timestamp),
// with no raw line feed. Fails when "data" holds a number JSON cannot carry
// (NaN or an infinity), or when the timestamp's year in the local zone is
// outside 0000-9999, which RFC 3339 cannot write.
Result<std::string> Encode(const Message& m);

// Decodes one incoming message. Keys match without regard to case and unknown
// keys are ignored; a member of the wrong JSON type, or a "timestamp" that is
// not RFC 3339 text, makes the whole message undecodable.
Result<Message> Decode(std::string_view text);

}  // namespace tamo::ws
