#include "lsp/protocol/positions.h"

#include <algorithm>

#include "base/lines.h"
#include "base/text.h"

namespace protocol {

std::vector<std::string> OfferedPositionEncodings() {
  return {std::string(PositionEncodingUTF8), std::string(PositionEncodingUTF16),
          std::string(PositionEncodingUTF32)};
}

std::optional<base::TextUnit> PositionUnit(std::string_view positionEncoding) {
  if (positionEncoding.empty() || positionEncoding == PositionEncodingUTF16) {
    return base::TextUnit::kUTF16;
  }
  if (positionEncoding == PositionEncodingUTF8) return base::TextUnit::kUTF8;
  if (positionEncoding == PositionEncodingUTF32) return base::TextUnit::kUTF32;
  return std::nullopt;
}

DocumentPositions::DocumentPositions(std::string_view text, base::TextUnit unit)
    : text_(text), unit_(unit) {
  // The common case: nothing to convert.
  identity_ = std::all_of(text.begin(), text.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
              (unit == base::TextUnit::kUTF8 && base::IsValidUTF8(text));
}

// Lines end as the server ends them (base/lines.h): "\n", "\r\n" or a lone
// "\r"; a line holds no terminator byte, so the text between two starts less
// its trailing terminator bytes is the line.
std::optional<std::string_view> DocumentPositions::line(uint32_t n) const {
  if (starts_.empty()) {
    starts_.push_back(0);
    for (base::LineSpan l = base::FindLineEnd(text_, 0); l.end < text_.size();
         l = base::FindLineEnd(text_, l.next)) {
      starts_.push_back(l.next);
    }
  }
  if (n >= starts_.size()) return std::nullopt;
  const size_t begin = starts_[n];
  size_t end = n + 1 < starts_.size() ? starts_[n + 1] : text_.size();
  while (end > begin && (text_[end - 1] == '\n' || text_[end - 1] == '\r')) --end;
  return text_.substr(begin, end - begin);
}

Position DocumentPositions::ToServer(const Position& bytes) const {
  auto l = line(bytes.Line);
  if (!l) return bytes;
  size_t units = identity_ ? std::min<size_t>(bytes.Character, l->size())
                           : base::UnitsBeforeByte(*l, bytes.Character, unit_);
  return {bytes.Line, static_cast<uint32_t>(units)};
}

Position DocumentPositions::ToBytes(const Position& server) const {
  // In a text whose units are bytes the server's positions are ours as they
  // stand.
  if (identity_) return server;
  auto l = line(server.Line);
  if (!l) return server;
  return {server.Line, static_cast<uint32_t>(base::ByteAtUnits(*l, server.Character, unit_))};
}

Range DocumentPositions::ToBytes(const Range& server) const {
  return {ToBytes(server.Start), ToBytes(server.End)};
}

void DocumentPositions::ToBytes(DocumentSymbol& server) const {
  server.Range = ToBytes(server.Range);
  server.SelectionRange = ToBytes(server.SelectionRange);
  for (DocumentSymbol& child : server.Children) ToBytes(child);
}

}  // namespace protocol
