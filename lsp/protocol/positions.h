// Positions in a document as we keep them (byte offsets within their line) and
// as the language server counts them (its negotiated position encoding).
//
// The client offers every encoding it can convert ("general.positionEncodings"
// in its capabilities); the server names the one it uses in its initialize
// answer ("positionEncoding"), and a server that names none counts UTF-16 code
// units. Every position sent to the server and every range received from it
// goes through DocumentPositions, built on the text of that document as we
// read it; nothing outside the client's requests ever sees server units.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/columns.h"
#include "lsp/protocol/tsprotocol.h"

namespace protocol {

inline constexpr std::string_view PositionEncodingUTF8 = "utf-8";
inline constexpr std::string_view PositionEncodingUTF16 = "utf-16";
inline constexpr std::string_view PositionEncodingUTF32 = "utf-32";

// The encodings the client offers, most preferred first: UTF-8 is our own
// unit (no conversion for well-formed text); UTF-16 is what every server
// supports.
std::vector<std::string> OfferedPositionEncodings();

// The unit a server's "positionEncoding" names: UTF-16 when it names none;
// nothing for a name we do not know.
std::optional<base::TextUnit> PositionUnit(std::string_view positionEncoding);

// Converts the positions of one document. text is the document exactly as
// read (the server was given its per-byte repair, which the counting accounts
// for); it must outlive this object. Lines end as the server ends them, at "\n",
// "\r\n" or a lone "\r" (base/lines.h). A position sent past the end of its line is
// clamped to the line's end (a server may fail the request otherwise); a
// position received past it is clamped too, unless the text's units are its
// bytes, where it is kept as the server gave it. A line past the end of the
// text is left as it is.
// Not thread-safe: one object per document and thread.
class DocumentPositions {
 public:
  DocumentPositions(std::string_view text, base::TextUnit unit);

  Position ToServer(const Position& bytes) const;
  Position ToBytes(const Position& server) const;
  Range ToBytes(const Range& server) const;
  // The symbol's range and selection range and those of its children.
  void ToBytes(DocumentSymbol& server) const;

 private:
  // The line without its terminator; nothing past the last line.
  std::optional<std::string_view> line(uint32_t n) const;

  std::string_view text_;
  base::TextUnit unit_;
  bool identity_;                       // every unit of the text is one byte
  mutable std::vector<size_t> starts_;  // line starts, computed on first use
};

}  // namespace protocol
